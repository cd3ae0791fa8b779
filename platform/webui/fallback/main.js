// Minimal page of the shells when the web UI has not been built: it calls
// load_session through whichever IPC transport the shell offers and shows
// the result, and lists the events it receives.
(function () {
  "use strict";
  var params = new URLSearchParams(window.location.search);
  var label = (window.__KESTROVAN__ && window.__KESTROVAN__.window) || params.get("window") || "main";
  var token = params.get("token") || "";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrovan;

  function invoke(cmd, args) {
    if (handler) {
      // The desktop shell answers with the JSON text of the result.
      return handler.postMessage({ cmd: cmd, args: args || {} }).then(function (text) {
        return typeof text === "string" ? JSON.parse(text) : text;
      }, function (e) {
        throw e instanceof Error ? e.message : String(e);
      });
    }
    return fetch("/ipc/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kestrovan-Token": token },
      body: JSON.stringify({ cmd: cmd, args: args || {}, window: label })
    }).then(function (r) { return r.json(); }).then(function (body) {
      if ("err" in body) throw body.err;
      return body.ok;
    });
  }

  var seen = [];
  window.__kestrovanEmit = function (name, payload) {
    seen.push(name + " " + JSON.stringify(payload));
    document.getElementById("events").textContent = seen.join("\n");
  };
  if (!handler && typeof EventSource === "function") {
    // Named events only reach listeners added per name; the fallback page
    // listens to the ones the core emits.
    var es = new EventSource("/ipc/events?window=" + encodeURIComponent(label) + "&token=" + encodeURIComponent(token));
    ["tray-verdict", "approval-toast-payload", "approval-toast-done", "approval-toast-open-inbox"].forEach(function (n) {
      es.addEventListener(n, function (ev) { window.__kestrovanEmit(n, JSON.parse(ev.data)); });
    });
  }

  document.getElementById("window").textContent = label;
  var out = document.getElementById("session");
  invoke("load_session", {}).then(function (session) {
    out.textContent = JSON.stringify(session, null, 2);
  }, function (err) {
    out.className = "error";
    out.textContent = String(err);
  });
})();
