// Drives the tray and the notifications through the real page <-> core
// channel: two pending requests, as the main page's poll would push them, and
// the approval toast raised for each.
(function () {
  "use strict";
  // Only the main window acts; the toast window loads this page too and
  // paints its card magenta, inside the 16-pixel band the real page keeps
  // for the card's shadow, so tests can find the card on the screen.
  if (!window.__KESTROVAN__ || window.__KESTROVAN__.window !== "main") {
    var card = document.createElement("div");
    card.style.cssText = "position:fixed;inset:16px;background:#ff00ff";
    document.documentElement.style.background = "transparent";
    (document.body || document.documentElement).appendChild(card);
    return;
  }
  var core = window.webkit.messageHandlers.kestrovan;
  var out = document.getElementById("out");
  // The input that reaches the page, for the tests of made-up input.
  window.addEventListener("mousemove", function (e) {
    console.log("shell-test input move " + e.clientX + "," + e.clientY);
  });
  window.addEventListener("mousedown", function () {
    console.log("shell-test input mousedown");
  });
  window.addEventListener("keydown", function (e) {
    console.log("shell-test input keydown " + e.key);
  });
  // What an earlier run left in local storage, for the restart test.
  console.log("shell-test stored=" + localStorage.getItem("kv.desktop.shell-test"));
  localStorage.setItem("kv.desktop.shell-test", "kept");
  function call(cmd, args) {
    // The shell answers with the JSON text of the result.
    return core.postMessage({ cmd: cmd, args: args }).then(function (text) {
      var r = JSON.parse(text);
      out.textContent += cmd + " -> " + JSON.stringify(r) + "\n";
      return r;
    });
  }
  function report(e) {
    out.textContent += "error: " + (e && e.message ? e.message : e) + "\n";
    console.log("test page error: " + (e && e.message ? e.message : e));
  }
  var items = [
    { request_id: "r1", payload_hash: "h1", host_instance: "host",
      payload: { plugin: "mail", action: "send_message", risk_label: "write" } },
    { request_id: "r2", payload_hash: "h2", host_instance: "host",
      payload: { plugin: "files", action: "delete", risk_label: "high", summary: "Delete the report" } }
  ];
  function toast(item) {
    return call("approval_toast_show", {
      payload: { item: item, extraCount: 0, origin: "https://broker.test", deviceId: "dev",
                 profileId: "p", hostInstance: "host", approvalMethod: "one_tap", quietMinutes: 0 }
    });
  }
  // A verdict from the tray or a notification: the page logs it, and the
  // next poll finds the queue empty (the other request decided elsewhere).
  window.__kestrovanEmit = function (event, payload) {
    console.log("shell-test event " + event + " " + JSON.stringify(payload));
    if (event === "tray-verdict") call("tray_set_pending_items", { items: [] }).catch(report);
  };
  call("synthetic_input_get", {}).then(function (r) {
    console.log("shell-test synthetic-input " + JSON.stringify(r));
  }, report);
  call("load_session", {})
    .catch(report)
    .then(function () { return call("tray_set_pending_items", { items: items }); })
    .then(function () { return toast(items[0]); })
    .then(function () { return toast(items[1]); })
    .catch(report);
})();
