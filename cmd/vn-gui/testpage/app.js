// The shell's own test page (used until the real page is built): shows the service status and
// every page event, and reports what it saw back through bound methods so the shell's tests can
// observe the page from the service's side.
const status = document.getElementById("status");
const connection = document.getElementById("connection");
const events = document.getElementById("events");
const report = (what) => window.vn.app.ListCatalogGames(what).catch(() => {});
window.vn.on("vn:connected", () => { connection.textContent = "connected"; });
window.vn.on("vn:disconnected", () => { connection.textContent = "disconnected"; });
window.vn.on("vn:event", (ev) => {
  events.textContent += JSON.stringify(ev) + "\n";
  if (ev.eventType === "SERVICE_STATUS_CHANGED") {
    // The shell keeps the window on the embedded page: this page must still be here afterwards.
    window.open("https://example.com/", "_blank");
    location.href = "https://example.com/";
    setTimeout(() => report("nav:stayed"), 500);
    return;
  }
  if (ev.eventType === "HISTORY_ENTRY_REMOVED") {
    // As many calls at once as the event's game id says; reported once all are answered.
    const calls = Array.from({ length: Number(ev.removed.gameId) }, () => window.vn.app.ListLayoutProposals(1));
    Promise.allSettled(calls).then((r) => report("burst:" + r.filter((c) => c.status === "fulfilled").length));
    return;
  }
  report("event:" + ev.eventType + ":" + (ev.removed ? ev.removed.gameId : ""));
});
document.getElementById("close").addEventListener("click", () => window.vn.window.quit());
window.vn.environment().then((env) => report("platform:" + env.platform));
window.vn.app.GetStatus().then(
  (s) => { status.textContent = "service " + s.version; report("status:" + s.version); },
  (e) => { status.textContent = "error " + e; report("error:" + JSON.parse(e).code); });
window.vn.app.PauseGame("not a number").catch((e) => report("rejected:" + JSON.parse(e).code));
report("style:" + getComputedStyle(document.body).backgroundColor);
fetch("vn://app/style.css").then(() => report("fetch:allowed"), () => report("fetch:blocked"));
