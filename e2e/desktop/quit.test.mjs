// kestrovan-desktop ends as soon as the user quits from the tray, even while
// the broker holds one of its calls: a poll, then a verdict. The fault proxy
// (lib/fault-proxy.mjs) holds the call until the test lets go, which it does
// only once it saw the app end (or gave up), so the app cannot have waited
// for the answer. Started again from the keyring with a session the broker
// refuses, it says so at once. Inside the session that
// tests/shell/run-in-session.sh sets up; the steps build on each other, in
// order.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { endRig, launchApp, openView, roadsOf, startRigBehindProxy } from "../lib/desktop.mjs";
import { eventually, findBuilt } from "../lib/harness.mjs";

const APP = findBuilt("platform/gtk/kestrovan-desktop-test-hooks", "KESTROVAN_DESKTOP");
const PANEL = findBuilt("tests/shell/kestrovan-test-panel", "KESTROVAN_TEST_PANEL");
// Far beyond a prompt exit on a busy machine, well below the broker call's
// own time limit (30 s), which an exit that waits for the call would reach.
const GIVE_UP_MS = 20000;

let tmp, broker, proxy, driver, browser, panel, win;

const road = roadsOf("quit");

/** The processes WebKitWebDriver started (the app), from /proc. */
function driverChildren() {
  const tasks = `/proc/${driver.child.pid}/task`;
  return fs
    .readdirSync(tasks)
    .flatMap((t) => fs.readFileSync(path.join(tasks, t, "children"), "utf8").split(" "))
    .filter(Boolean);
}

/**
 * Quits from the tray while the proxy holds `what`: the app must end before
 * the proxy lets the call go.
 */
async function quitWhileHeld(what) {
  assert.ok(proxy.holding() > 0, `the broker holds ${what}`);
  const quitAt = Date.now();
  assert.deepEqual(await panel.ask("click quit"), { clicked: "quit" });
  try {
    await eventually(`the app to end while the broker holds ${what}`, () => driverChildren().length === 0, GIVE_UP_MS);
    console.log(`the app ended ${Date.now() - quitAt} ms after Quit while the broker held ${what}`);
  } finally {
    proxy.release();
    // Ends the app too when it is still there, so the next road starts afresh.
    await win.session.close().catch(() => undefined);
    // WebKit's network process may write into the removed throw-away folder
    // after the app ended (see app.test.mjs).
    fs.rmSync(win.dataDir, { recursive: true, force: true });
    win = null;
  }
}

describe("quitting the desktop app while the broker holds a call", () => {
  before(async () => {
    ({ tmp, broker, proxy, driver, browser, panel, win } = await startRigBehindProxy(APP, PANEL));
  });

  after(async () => {
    proxy?.release();
    await endRig({ tmp, proxy, broker, panel, browser, driver, win });
  });

  road(1, "ends at once while the broker holds a poll", async () => {
    await broker.queue({ plugin: "mail", action: "send", summary: "Send while the poll is held" });
    await win.session.waitText("Send while the poll is held");
    proxy.fault({ path: "/v1/app/pending", action: "hold" });
    await eventually("a poll held by the broker", () => proxy.holding() > 0, 20000);
    await quitWhileHeld("a poll");
  });

  road(2, "ends at once while the broker holds a verdict, which is not recorded", async () => {
    await proxy.pass();
    win = await launchApp(driver, APP);
    const s = win.session;
    await openView(s, "Approvals");
    await s.click(".pending-row", "Send while the poll is held");
    await s.waitText("← Back to inbox");
    proxy.fault({ method: "POST", path: "/v1/app/verdicts", action: "hold" });
    await s.click("button", "Approve");
    await s.confirmInPage("Approve this Kestrovan action?");
    await eventually("a verdict held by the broker", () => proxy.holding() > 0, 10000);
    const [request] = (await broker.state()).requests;
    await quitWhileHeld("a verdict");
    // The verdict never passed the proxy: the broker still waits for one.
    const state = await broker.state();
    assert.equal(state.verdicts.filter((v) => v.request_id === request.request_id).length, 0);
    assert.equal(state.requests.find((r) => r.request_id === request.request_id).status, "pending");
  });

  road(3, "started from the keyring with a session the broker refuses, offers Sign in again at once", async () => {
    // The broker refuses the stored token from the first poll on, which the
    // app makes before its page listens.
    await proxy.pass();
    proxy.fault({ path: "/v1/app/", action: "status401" });
    win = await launchApp(driver, APP);
    const s = win.session;
    // Within one poll of the page, far below the minute between the
    // watcher's own polls of a refused session.
    await eventually(
      "the revoked banner",
      () =>
        s
          .run(() => document.querySelector("[data-testid=watch-banner] > span")?.textContent ?? null)
          .then((t) => t?.startsWith("This computer's session was revoked or has expired.")),
      15000,
    );
    await s.find("[data-testid=watch-banner] button", "Sign in again");
    await proxy.pass();
  });
});
