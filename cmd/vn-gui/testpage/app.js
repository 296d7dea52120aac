// The shell's own test page: shows the service status and every page event, and leaves its
// findings on window.vnTest for the shell's tests.
const status = document.getElementById("status");
const connection = document.getElementById("connection");
const events = document.getElementById("events");
window.vnTest = { events: [], status: null, error: null };
window.vn.on("vn:connected", () => { connection.textContent = "connected"; });
window.vn.on("vn:disconnected", () => { connection.textContent = "disconnected"; });
window.vn.on("vn:event", (ev) => {
  window.vnTest.events.push(ev);
  events.textContent += JSON.stringify(ev) + "\n";
});
document.getElementById("close").addEventListener("click", () => window.vn.window.quit());
window.vn.app.GetStatus().then(
  (s) => { window.vnTest.status = s; status.textContent = "service " + (s.version || "?"); },
  (e) => { window.vnTest.error = e; status.textContent = "error " + e; });
