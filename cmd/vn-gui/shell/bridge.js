// Installed by the window shell before any page script: the page's only way to the native side.
// The shell puts the JSON list of the bound methods' names in place of the one placeholder below.
(function () {
  "use strict";
  var handler = window.webkit.messageHandlers.vn;
  var listeners = Object.create(null);
  // Arguments travel as JSON. A plain copy is made here, so live page objects (proxies) go as
  // their values, and anything JSON cannot carry is refused at once: the web view's own
  // serialisation may neither send such a value nor fail the call.
  function plainCopy(args) {
    return JSON.parse(JSON.stringify(args, function (key, v) {
      if (typeof v === "function" || typeof v === "symbol") throw new TypeError("a " + typeof v + " is not data");
      if (typeof v === "number" && !isFinite(v)) throw new TypeError(String(v) + " is not a JSON number");
      if (v !== null && typeof v === "object" && !Array.isArray(v)) {
        var proto = Object.getPrototypeOf(v);
        if (proto !== Object.prototype && proto !== null) throw new TypeError("a " + ((v.constructor && v.constructor.name) || "special object") + " is not plain data");
      }
      return v;
    }));
  }
  function post(method, args) {
    var message;
    try {
      message = { method: method, args: plainCopy(args) };
    } catch (e) {
      return Promise.reject(JSON.stringify({
        code: "INVALID_ARGUMENT",
        message: "The request could not be sent to the application: " + String((e && e.message) || e).split("\n")[0].replace(/\.$/, "") + ".",
      }));
    }
    return handler.postMessage(message).then(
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
