// The script the shell installs before any page script: the page's only way to the native side.
// __VN_METHODS__ is replaced by the JSON list of bound method names.
namespace vn::gui {
// Holds the page bridge's JavaScript source as one raw string. The extern declaration gives this
// namespace-scope const external linkage, which it would otherwise lack, so other files can refer
// to it.
extern const char* const kBridgeScript;
// The script wraps the vn message handler. Each call posts {method, args}, parses the reply text
// as JSON and turns rejections into strings. app holds one frozen function per bound name, and
// shell: commands are posted without waiting for a reply. on returns an unsubscribe function.
// __emit walks a copy of the listener list, so a callback may unsubscribe during dispatch, and a
// throwing callback is logged without stopping the others. A left press on an element whose
// --vn-drag style is "drag" starts a window drag, or toggles maximise on a double click.
const char* const kBridgeScript = R"JS(// Installed before any page script: the page's only way to the native side.
(function () {
  "use strict";
  var handler = window.webkit.messageHandlers.vn;
  var listeners = Object.create(null);
  function post(method, args) {
    return handler.postMessage({ method: method, args: args }).then(
      function (text) { return JSON.parse(text); },
      function (err) { throw (typeof err === "string" ? err : (err && err.message) || String(err)); });
  }
  function shell(command) { handler.postMessage({ method: "shell:" + command, args: [] }); }
  var app = Object.create(null);
  __VN_METHODS__.forEach(function (name) {
    app[name] = function () { return post(name, Array.prototype.slice.call(arguments)); };
  });
  Object.freeze(app);
  var vn = {
    app: app,
    call: function (method, args) { return post(method, args || []); },
    on: function (name, callback) {
      (listeners[name] = listeners[name] || []).push(callback);
      return function () {
        var list = listeners[name] || [];
        var i = list.indexOf(callback);
        if (i >= 0) list.splice(i, 1);
      };
    },
    off: function (name) { delete listeners[name]; },
    window: {
      minimise: function () { shell("minimise"); },
      toggleMaximise: function () { shell("toggleMaximise"); },
      quit: function () { shell("quit"); },
    },
    environment: function () { return post("shell:environment", []); },
    __emit: function (name, data) {
      (listeners[name] || []).slice().forEach(function (cb) {
        try { cb(data); } catch (e) { console.error(e); }
      });
    },
  };
  Object.defineProperty(window, "vn", { value: Object.freeze(vn), writable: false, configurable: false });
  function inDragRegion(el) {
    if (!(el instanceof Element)) return false;
    return getComputedStyle(el).getPropertyValue("--vn-drag").trim() === "drag";
  }
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    if (e.detail >= 2) { shell("toggleMaximise"); return; }
    shell("drag");
  }, true);
})();
)JS";
}  // namespace vn::gui
