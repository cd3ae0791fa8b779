// Drives the tray through the real page <-> core channel: two pending
// requests, as the main page's poll would push them.
(function () {
  "use strict";
  var core = window.webkit.messageHandlers.kestrovan;
  var out = document.getElementById("out");
  // What an earlier run left in local storage, for the restart test.
  console.log("shell-test stored=" + localStorage.getItem("kv.desktop.shell-test"));
  localStorage.setItem("kv.desktop.shell-test", "kept");
  function call(cmd, args) {
    return core.postMessage({ cmd: cmd, args: args }).then(function (r) {
      out.textContent += cmd + " -> " + JSON.stringify(r) + "\n";
      return r;
    });
  }
  function report(e) {
    out.textContent += "error: " + (e && e.message ? e.message : e) + "\n";
    console.log("test page error: " + (e && e.message ? e.message : e));
  }
  call("load_session", {})
    .catch(report)
    .then(function () {
      return call("tray_set_pending_items", {
        items: [
          { request_id: "r1", payload_hash: "h1", host_instance: "host",
            payload: { plugin: "mail", action: "send_message", risk_label: "write" } },
          { request_id: "r2", payload_hash: "h2", host_instance: "host",
            payload: { plugin: "files", action: "delete", risk_label: "high", summary: "Delete the report" } }
        ]
      });
    })
    .catch(report);
})();
