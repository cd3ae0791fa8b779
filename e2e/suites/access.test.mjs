// Keyboard and screen-reader use of the UI against the real core
// (kestrovan-bridge) and the development broker: the road from sign-in to an
// approval, a history entry and an account switch on key presses alone; after
// a switch nothing of the previous account is left on a screen, in the tray
// menu or in the toast; and axe-core finds no serious or critical violation
// on any screen or on the toast. The steps build on each other, in order.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { AxeBuilder } from "@axe-core/playwright";
import { closeApp, eventually, openApp, signInAtBroker } from "../lib/harness.mjs";

const app = {};
let broker, bridge, context, main;
const SECOND = { email: "second@kestrovan.test", password: "second-password-1", display_name: "Second Person" };
const SECOND_REQUEST = "The second account's own request";
/** What only the first account has: a decided request, a pending one and its requester. */
const FIRST_ONLY = ["Send the quarterly numbers", "Rotate the first account's keys", "notes-agent 2.1.0"];
let firstName;

/** Fails with the list of serious and critical axe-core findings on the page as it is now. */
async function noSeriousViolations(page, where) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  const bad = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(
    bad.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
    [],
    `axe-core on ${where}`,
  );
}

/** The focused element as a keyboard user meets it. */
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return {
      tag: el.tagName,
      role: el.getAttribute("role") ?? "",
      name: (el.getAttribute("aria-label") ?? el.textContent ?? "").trim(),
      label: el.labels ? [...el.labels].map((l) => l.textContent.trim()).join(" ") : "",
      checked: el.getAttribute("aria-checked"),
      inDialog: el.closest("dialog[open]")?.getAttribute("aria-label") ?? null,
    };
  });
}

/** Presses `key` (Tab by default) until the focused element passes `test`. */
async function keyTo(page, what, test, key = "Tab") {
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(key);
    const f = await focused(page);
    if (f && test(f)) return f;
  }
  throw new Error(`${key} never reached ${what}; focus is on ${JSON.stringify(await focused(page))}`);
}

/** A button whose accessible name starts with `prefix`. */
const named = (prefix) => (f) => f.tag === "BUTTON" && f.name.startsWith(prefix);

/** Signs in from the sign-in screen with the keyboard; the broker's page is the system browser's. */
async function keyboardSignIn(email, password) {
  await main.getByText("Sign in to Kestrovan").waitFor();
  const seen = (await bridge.state()).opened_urls.length;
  await keyTo(main, "the Server URL field", (f) => f.label === "Server URL");
  await main.keyboard.press("Control+A");
  await main.keyboard.type(broker.origin);
  await keyTo(main, "Continue", named("Continue"));
  await main.keyboard.press("Enter");
  await main.getByText("Waiting for sign-in").waitFor();
  const url = await eventually("the authorization URL", async () => {
    const urls = (await bridge.state()).opened_urls;
    return urls.length > seen ? urls[urls.length - 1] : null;
  });
  await signInAtBroker(context, url, email, password);
  await main.getByText("Signed in and enrolled.").waitFor();
}

/** Opens the switch-user dialog and picks the account named `name`, by keyboard. */
async function keyboardSwitchTo(name) {
  await keyTo(main, "Switch users", named("Switch users"));
  await main.keyboard.press("Enter");
  const dialog = main.getByRole("dialog", { name: "Switch user" });
  await dialog.waitFor();
  assert.equal((await focused(main))?.inDialog, "Switch user", "the dialog takes the focus");
  await keyTo(main, `the row of ${name}`, (f) => f.inDialog !== null && named(name)(f));
  await main.keyboard.press("Enter");
  await main.getByText(`Switched to ${name}.`).waitFor();
  assert.equal(await dialog.count(), 0);
  assert.equal((await focused(main))?.name, "Switch users", "the focus is back on the dialog's opener");
}

async function openView(label) {
  await main.locator(`.rail .nav-btn[aria-label^="${label}"]`).click();
  await main.locator(".view-header h1", { hasText: label }).or(main.locator(".greeting")).first().waitFor();
}

describe("keyboard and screen-reader use end to end", () => {
  before(async () => {
    await openApp(app);
    ({ broker, bridge, context, main } = app);
    firstName = (await broker.state()).accounts.find((a) => a.primary_email === broker.email).display_name;
    await broker.addAccount(SECOND);
  });

  after(() => closeApp(app));

  it("signs in, approves a request and opens a history entry with the keyboard alone", async () => {
    await main.getByText("Sign in to Kestrovan").waitFor();
    await noSeriousViolations(main, "the sign-in screen");
    await keyboardSignIn(broker.email, broker.password);

    const { request_id } = await broker.queue({
      plugin: "mail",
      action: "send",
      summary: FIRST_ONLY[0],
      requested_by: FIRST_ONLY[2],
    });
    await keyTo(main, "Approvals", named("Approvals"));
    await main.keyboard.press("Enter");
    await main.getByText(FIRST_ONLY[0], { exact: true }).waitFor();
    await keyTo(main, "the request's row", (f) => f.tag === "BUTTON" && f.name.includes(FIRST_ONLY[0]));
    await main.keyboard.press("Enter");
    const heading = await eventually("the detail heading in focus", async () => {
      const f = await focused(main);
      return f?.tag === "H2" ? f : null;
    });
    assert.deepEqual([heading.tag, heading.name], ["H2", FIRST_ONLY[0]]);
    await main.getByText(/^says it is notes-agent 2\.1\.0 · expires in (\d+ min|\d+:\d\d)$/).waitFor();

    // The quiet chips are one radio group: arrows, Home and End choose.
    const once = await keyTo(main, "the quiet chips", (f) => f.role === "radio");
    assert.deepEqual([once.name, once.checked], ["Once", "true"]);
    for (const [key, want] of [
      ["ArrowRight", "15 min"],
      ["End", "60 min"],
      ["ArrowRight", "Once"],
    ]) {
      await main.keyboard.press(key);
      const f = await focused(main);
      assert.deepEqual([f.name, f.checked], [want, "true"], key);
    }
    // Approve takes no focus until its short wait after the request showed.
    await main.waitForFunction(() =>
      [...document.querySelectorAll("button")].some((b) => b.textContent.trim().startsWith("Approve") && !b.disabled),
    );
    await keyTo(main, "Approve", named("Approve"), "Shift+Tab");
    await main.keyboard.press("Enter");
    // The confirmation is the page's own dialog: the focus starts on Cancel,
    // and Tab reaches OK once it takes presses.
    await main.getByRole("alertdialog", { name: "Approve this Kestrovan action?" }).waitFor();
    await eventually("Cancel of the confirmation in focus", async () => (await focused(main))?.name === "Cancel");
    await main.getByRole("button", { name: "OK" }).and(main.locator(":enabled")).waitFor();
    await keyTo(main, "OK", (f) => f.name === "OK");
    await noSeriousViolations(main, "the approval's confirmation");
    await main.keyboard.press("Enter");
    await main.getByText(/^approved · /).waitFor();
    const verdict = await eventually("the verdict", async () =>
      (await broker.state()).verdicts.find((v) => v.request_id === request_id && v.accepted),
    );
    assert.equal(verdict.signature_valid, true);
    await main.getByText("No pending approvals").waitFor();
    assert.ok(await eventually("a focused control after the verdict", () => focused(main)));

    await keyTo(main, "History", named("History"), "Shift+Tab");
    await main.keyboard.press("Enter");
    await keyTo(main, "the history row", named("Details of mail"));
    await main.keyboard.press("Enter");
    const drawer = main.getByRole("dialog", { name: "Activity detail" });
    await drawer.getByText(FIRST_ONLY[0]).waitFor();
    // Tab goes round inside the drawer and never reaches the page behind it.
    for (let i = 0; i < 6; i++) {
      await main.keyboard.press("Tab");
      assert.equal((await focused(main))?.inDialog, "Activity detail", `Tab ${i + 1}`);
    }
    await main.keyboard.press("Escape");
    await drawer.waitFor({ state: "detached" });
    assert.match((await focused(main))?.name ?? "", /^Details of mail/);
  });

  it("switches to another account and back with the keyboard alone", async () => {
    // A request left pending on the first account, for the next test to look for.
    await broker.queue({ plugin: "files", action: "delete", summary: FIRST_ONLY[1], requested_by: FIRST_ONLY[2] });
    await eventually("the pending request in the tray menu", async () =>
      JSON.stringify((await bridge.state()).tray?.menu ?? null).includes(FIRST_ONLY[1]),
    );
    await keyTo(main, "Switch users", named("Switch users"));
    await main.keyboard.press("Enter");
    await keyTo(main, "Add user", named("Add user (sign in)"));
    await main.keyboard.press("Enter");
    await keyboardSignIn(SECOND.email, SECOND.password);
    await main.locator(".account-name", { hasText: SECOND.display_name }).waitFor();
    await keyboardSwitchTo(firstName);
    await main.locator(".account-name", { hasText: firstName }).waitFor();
    await keyboardSwitchTo(SECOND.display_name);
    await main.locator(".account-name", { hasText: SECOND.display_name }).waitFor();
  });

  it("leaves nothing of the previous account on any screen, in the tray menu or in the toast", async () => {
    const toastShows = async (marker) => {
      const shown = (await bridge.state()).windows["approval-toast"]?.visible;
      return shown === true && JSON.stringify((await bridge.invoke("approval_toast_get")).ok ?? null).includes(marker);
    };
    assert.equal(await toastShows(FIRST_ONLY[1]), false, "the toast shows the first account's request");

    const state = await broker.state();
    const second = state.accounts.find((a) => a.primary_email === SECOND.email);
    const firstDevices = state.devices.filter((d) => d.identity_id !== second.identity_id).map((d) => d.device_id);
    assert.ok(firstDevices.length > 0);
    await broker.queue({ email: SECOND.email, summary: SECOND_REQUEST });
    // Each screen shows something of the second account before it is searched for the first.
    const loaded = {
      Dashboard: () => main.getByTestId("handle").filter({ hasText: "@second" }),
      Approvals: () => main.getByText(SECOND_REQUEST, { exact: true }),
      History: () => main.getByText("No history yet."),
      Connect: () => main.getByTestId("client-row").first(),
      Devices: () => main.getByTestId("device-row").first(),
      Policies: () => main.getByText(/^No learned policies yet\./),
      Profile: () => main.locator(".content").getByText(SECOND.email).first(),
    };
    for (const [view, shown] of Object.entries(loaded)) {
      if (view === "Profile") await main.getByTitle("Open Profile").click();
      else await openView(view);
      await shown().waitFor();
      const text = await main.locator(".content").innerText();
      for (const marker of [...FIRST_ONLY, broker.email, ...firstDevices]) {
        assert.ok(!text.includes(marker), `${view} shows "${marker}" of the first account`);
      }
    }
    const tray = await eventually("the tray menu of the second account", async () => {
      const menu = JSON.stringify((await bridge.state()).tray?.menu ?? null);
      return menu.includes(SECOND_REQUEST) ? menu : null;
    });
    for (const marker of FIRST_ONLY) assert.ok(!tray.includes(marker), `the tray menu shows "${marker}"`);
    await eventually("the toast with the second account's request", () => toastShows(SECOND_REQUEST));
  });

  it("has no serious or critical accessibility violation on any screen or on the toast", async () => {
    await openView("Approvals");
    const row = main.getByText(SECOND_REQUEST, { exact: true });
    await row.waitFor();
    await noSeriousViolations(main, "the approvals inbox");
    await row.click();
    await main.getByText("← Back to inbox").waitFor();
    await noSeriousViolations(main, "the approvals detail");
    await main.getByRole("button", { name: "Customize" }).click();
    await main.getByRole("dialog", { name: "Customize approvals" }).waitFor();
    await noSeriousViolations(main, "the customize drawer");
    await main.keyboard.press("Escape");
    await main.getByRole("button", { name: "Deny" }).click();
    await main.getByText("No pending approvals").waitFor();

    for (const view of ["Dashboard", "History", "Connect", "Devices", "Policies"]) {
      await openView(view);
      await noSeriousViolations(main, view);
    }
    await openView("History");
    await main.locator(".row-open").first().click();
    await main.getByRole("dialog", { name: "Activity detail" }).waitFor();
    await noSeriousViolations(main, "the activity drawer");
    await main.keyboard.press("Escape");
    await main.getByTitle("Open Profile").click();
    await main.getByRole("button", { name: "Sign out" }).waitFor();
    await noSeriousViolations(main, "Profile");
    await main.getByRole("button", { name: "Switch users" }).click();
    await main.getByRole("dialog", { name: "Switch user" }).waitFor();
    await noSeriousViolations(main, "the switch-user dialog");
    await main.keyboard.press("Escape");

    const toast = await context.newPage();
    await toast.setViewportSize({ width: 400, height: 340 });
    await toast.goto(bridge.toastUrl);
    await toast.getByText("Approval required").or(toast.getByLabel("Loading")).first().waitFor();
    await broker.queue({
      email: SECOND.email,
      summary: "Toast for the second account",
      requested_by: "notes-agent 2.1.0",
      params_preview: JSON.stringify({ path: "notes/todo.md" }, null, 2),
    });
    await toast.getByText("Toast for the second account").waitFor();
    await toast.getByText(/^says it is notes-agent 2\.1\.0 · expires in (\d+ min|\d+:\d\d)$/).waitFor();
    // Approve and Deny wait a moment before they take a click; check them as
    // the user sees them once they are live, after their fade-in.
    await toast.waitForFunction(() =>
      [...document.querySelectorAll(".btn-primary, .btn-danger")].every(
        (b) => !b.disabled && getComputedStyle(b).opacity === "1",
      ),
    );
    await noSeriousViolations(toast, "the toast");
    await toast.getByRole("button", { name: "Dismiss" }).click();
    await toast.getByLabel("Loading").waitFor();
    await noSeriousViolations(toast, "the toast without a request");
  });
});
