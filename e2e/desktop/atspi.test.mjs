// kestrovan-desktop as a screen reader or a switch device meets it: the
// accessibility tree over AT-SPI (lib/atspi-probe.py), inside the session that
// tests/shell/run-in-session.sh sets up. WebDriver only signs in and picks the
// approval method; every decision is an AT-SPI action, each checked at the
// development broker. The steps build on each other, in order. The trees of
// the toast, its confirmation and the detail and the events of an arrival go
// to artifacts/atspi-*.txt.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import {
  installBrowserHandler,
  launchApp,
  openView,
  signInThroughBrowser,
  startAtspiProbe,
  startPanel,
} from "../lib/desktop.mjs";
import { ARTIFACTS, eventually, findBuilt, startBroker, startBrowser, stop, tempDir } from "../lib/harness.mjs";
import { startDriver } from "../lib/webdriver.mjs";

const APP = findBuilt("platform/gtk/kestrovan-desktop-test-hooks", "KESTROVAN_DESKTOP");
const PANEL = findBuilt("tests/shell/kestrovan-test-panel", "KESTROVAN_TEST_PANEL");
const MAIN = "Kestrovan Desktop";
const TOAST = "Approval needed: ";

let tmp, broker, driver, browser, panel, probe, win;

function record(name, text) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, `atspi-${name}.txt`), text + "\n");
}

const tree = async (window) => (await probe.ask({ op: "tree", window })).tree;

/** The node, once it shows (and has the given states). */
const find = (window, role, name, states = []) =>
  eventually(`${role} ${JSON.stringify(name)} in ${JSON.stringify(window)}`, async () =>
    probe.ask({ op: "find", window, role, name, states }).then(
      (a) => a.found,
      () => null,
    ),
  );

/** Waits until the control can be used, then runs its action, as a switch device does. */
async function press(window, role, name) {
  await find(window, role, name, ["enabled", "sensitive"]);
  await probe.ask({ op: "act", window, role, name, action: "press" });
}

/** Answers the page's own confirmation in `window` with OK. */
async function confirmOk(window) {
  await find(window, "alert", "Approve this Kestrovan action?");
  if (window.startsWith(TOAST) && !recorded.has("toast-confirm")) {
    recorded.add("toast-confirm");
    record("toast-confirm", await tree(window));
  }
  await press(window, "push button", "OK");
}

async function verdictFor(requestId) {
  return eventually(`the broker's verdict for ${requestId}`, async () =>
    (await broker.state()).verdicts.find((v) => v.request_id === requestId && v.accepted),
  );
}

const carrying = (events, text, fromWindow) =>
  events.filter((e) => (e.window ?? "").startsWith(fromWindow) && JSON.stringify(e).includes(text));

/**
 * Queues a request and waits for the toast named for it; checks that the
 * main window's live region and the toast both raised an event carrying its
 * summary, and returns the request's id and the events of its arrival.
 */
async function arrive(summary, more = {}) {
  await probe.ask({ op: "events" });
  const { request_id } = await broker.queue({
    plugin: "mail",
    action: "send",
    summary,
    risk_label: "sends e-mail",
    ...more,
  });
  await find(TOAST + summary, "alert", summary);
  const events = [];
  const announced = () =>
    carrying(events, `New approval request: ${summary}.`, MAIN).length > 0 &&
    carrying(events, summary, TOAST + summary).length > 0;
  await eventually(`events carrying ${JSON.stringify(summary)} from both windows`, async () => {
    events.push(...(await probe.ask({ op: "events" })).events);
    return announced();
  }).catch((e) => {
    e.message += `\n${events.map((x) => JSON.stringify(x)).join("\n")}`;
    throw e;
  });
  return { requestId: request_id, events };
}

async function setMethod(label) {
  const s = win.session;
  await s.click("button", "Customize");
  await s.click("[role=radio]", label);
  await s.click("button[aria-label=Close]", "");
  await eventually("the drawer closed", () => s.run(() => document.querySelector("dialog[open]") === null));
}

/** The focused node of the app, if any. */
const focused = async () => (await probe.ask({ op: "focused" })).focused;

/** Which trees were written to artifacts/ already. */
const recorded = new Set();

/**
 * Decides a request through AT-SPI actions, in the toast or in the detail of
 * the main window, answers the confirmation when the method asks one, checks
 * the verdict at the broker and where the focus went.
 */
async function decide(where, decision, requestId, summary, method, inDetail = async () => undefined) {
  const window = where === "toast" ? TOAST + summary : MAIN;
  const asks = decision === "Approve" && method === "confirm";
  if (where === "detail") {
    await press(MAIN, "push button", `SENDS E-MAIL ${summary}`);
    // The detail opens with the focus on its heading, the summary.
    await eventually("the focus on the detail's heading", async () => {
      const f = await focused();
      return f?.role === "heading" && f.name === summary;
    });
    if (!recorded.has("detail")) {
      recorded.add("detail");
      record("detail", await tree(MAIN));
    }
    await inDetail();
  }
  await press(window, "push button", decision);
  if (asks) await confirmOk(window);
  const verdict = await verdictFor(requestId);
  assert.equal(verdict.decision, decision === "Approve" ? "approved" : "denied");
  assert.equal(verdict.signature_valid, true);
  if (where === "toast") {
    // The toast goes away and never held the focus.
    await eventually("the toast hidden", async () => {
      const toast = (await probe.ask({ op: "windows" })).windows.find((w) => w.name === window);
      return !toast || !toast.states.includes("showing");
    });
    const f = await focused();
    assert.ok(!f || f.window === MAIN, JSON.stringify(f));
  } else {
    // Back in the inbox the focus goes to the row that is left.
    await eventually("the focus on the remaining row", async () => {
      const f = await focused();
      return f?.window === MAIN && f.role === "push button" && f.name.startsWith("SENDS E-MAIL Keep the queue busy");
    });
  }
}

describe("the desktop app over AT-SPI", () => {
  before(async () => {
    tmp = tempDir();
    const home = os.homedir();
    broker = await startBroker(tmp, path.join(home, "clients"));
    panel = startPanel(PANEL);
    assert.deepEqual(await panel.ready, { ready: true });
    probe = startAtspiProbe(MAIN);
    assert.deepEqual(await probe.ready, { ready: true });
    const opened = installBrowserHandler(tmp, home);
    browser = await startBrowser(tmp);
    driver = await startDriver();
    win = await launchApp(driver, APP);
    await signInThroughBrowser({ session: win.session, broker, browser, opened }, broker.email, broker.password);
    await openView(win.session, "Approvals");
    await win.session.waitText("No pending approvals");
  });

  after(async () => {
    await win?.session.close();
    await browser?.close().catch(() => undefined);
    stop(driver?.child);
    probe?.child.stdin.end();
    panel?.child.stdin.end();
    stop(broker?.child);
    if (win?.dataDir) fs.rmSync(win.dataDir, { recursive: true, force: true });
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  it("announces an arrival from the main window and from a toast named for the request", async () => {
    // A request that stays pending keeps the pending poll on its short interval.
    const waiting = "Keep the queue busy";
    await arrive(waiting);
    // The toast shows one request at a time: the next one waits for this one to go.
    await press(TOAST + waiting, "push button", "Dismiss");
    const summary = "Send the weekly report to the team";
    const params = JSON.stringify({ to: "team@example.com", subject: "Weekly report", body: "x".repeat(1500) });
    const { requestId, events } = await arrive(summary, { params_preview: params });
    record("arrival-events", events.map((e) => JSON.stringify(e)).join("\n"));
    record("toast", await tree(TOAST));
    record("main-inbox", await tree(MAIN));

    const windows = (await probe.ask({ op: "windows" })).windows;
    const toast = windows.find((w) => w.name === TOAST + summary);
    assert.ok(toast, JSON.stringify(windows));
    assert.equal(toast.role, "notification");
    const alert = await find(TOAST, "alert", summary);
    assert.equal(alert.name, summary);
    assert.match(alert.description, /^approval required$/i);
    // The context is text a screen reader reaches.
    await find(TOAST, "paragraph", "");
    assert.match(await tree(TOAST), /says it is .* · expires in \d+ min/);
    // The row: the badge apart from the summary, the countdown only in the description.
    const row = await find(MAIN, "push button", `SENDS E-MAIL ${summary}`);
    assert.equal(row.name, `SENDS E-MAIL ${summary} mail · send`);
    assert.match(row.description, /expires in/);
    // The cut preview: a named tab stop, and a note of what it leaves out.
    await find(TOAST, "landmark", "Call arguments", ["focusable"]);
    const cut = `${Array.from(params).length - 277} more characters: see the whole call in Approvals`;
    assert.ok((await tree(TOAST)).includes(`paragraph text='${cut}'`), await tree(TOAST));
    await press(TOAST, "push button", "Dismiss");
    await decide("detail", "Deny", requestId, summary, "confirm", async () => {
      // The whole call, laid out, in a named box the keyboard can scroll.
      const box = await find(MAIN, "landmark", "Parameters", ["focusable"]);
      assert.equal(box.text, JSON.stringify(JSON.parse(params), null, 2));
    });
  });

  const cases = [];
  for (const method of ["confirm", "simple"])
    for (const where of ["toast", "detail"])
      for (const decision of ["Approve", "Deny"]) cases.push({ method, where, decision });
  let current = "confirm";
  for (const c of cases) {
    it(`${c.decision === "Approve" ? "approves" : "denies"} in the ${c.where} with the method ${c.method}`, async () => {
      if (c.method !== current) {
        await setMethod({ simple: "Simple yes", confirm: "Confirm dialog" }[c.method]);
        current = c.method;
      }
      const summary = `${c.decision} ${c.method} in the ${c.where}`;
      const { requestId } = await arrive(summary);
      if (c.where === "detail") await press(TOAST + summary, "push button", "Dismiss");
      await decide(c.where, c.decision, requestId, summary, c.method);
    });
  }
});
