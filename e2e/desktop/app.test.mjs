// kestrovan-desktop itself under WebKitWebDriver, inside the session that
// tests/shell/run-in-session.sh sets up (virtual display, private session bus,
// unlocked keyring): sign-in through the system browser, approvals from the
// toast window and the tray, a restart from the keyring, user switching,
// connect, and a real MCP client whose calls the window decides. The steps
// build on each other, in order.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { LATEST_PROTOCOL_VERSION, SUPPORTED_PROTOCOL_VERSIONS } from "@modelcontextprotocol/sdk/types.js";
import {
  installBrowserHandler,
  launchApp,
  openView as openAppView,
  roadsOf,
  signInThroughBrowser as signInAtApp,
  startPanel,
} from "../lib/desktop.mjs";
import { ARTIFACTS, eventually, findBuilt, startBroker, startBrowser, stop, tempDir } from "../lib/harness.mjs";
import { startDriver } from "../lib/webdriver.mjs";

// Automation is built into the test build only; the product refuses it.
const APP = findBuilt("platform/gtk/kestrovan-desktop-test-hooks", "KESTROVAN_DESKTOP");
const PANEL = findBuilt("tests/shell/kestrovan-test-panel", "KESTROVAN_TEST_PANEL");

let tmp, broker, driver, browser, panel, win;
let opened; // lists the addresses the session's browser was asked to open

/** Starts the app under the driver; resolves with the window session and its throw-away folder. */
const launch = (envAssignments = []) => launchApp(driver, APP, envAssignments);

/** The current window, as the display shows it, in artifacts/desktop-<name>.png. */
async function shot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, `desktop-${name}.png`), await win.session.screenshot());
}

const road = roadsOf("desktop");

const signInThroughBrowser = (email, password) =>
  signInAtApp({ session: win.session, broker, browser, opened }, email, password);

const openView = (label) => openAppView(win.session, label);

async function verdictFor(requestId) {
  return eventually(`the broker's verdict for ${requestId}`, async () =>
    (await broker.state()).verdicts.find((v) => v.request_id === requestId && v.accepted),
  );
}

/** Opens a pending request from the inbox and approves or denies it, answering the confirmation. */
async function decideInWindow(summary, decision) {
  const s = win.session;
  await openView("Approvals");
  await s.click(".pending-row", summary);
  await s.waitText("← Back to inbox");
  await s.click("button", decision);
  if (decision === "Approve") await s.confirmInPage("Approve this Kestrovan action?");
}

/** The processes WebKitWebDriver started (the app), from /proc. */
function driverChildren() {
  const tasks = `/proc/${driver.child.pid}/task`;
  return fs
    .readdirSync(tasks)
    .flatMap((t) => fs.readFileSync(path.join(tasks, t, "children"), "utf8").split(" "))
    .filter(Boolean);
}

async function quitFromTray() {
  assert.deepEqual(await panel.ask("click quit"), { clicked: "quit" });
  await eventually("the app to end", () => driverChildren().length === 0, 30000);
  // The app removes its throw-away folder on the way out, but WebKit's
  // network process, which ends after it, now and then writes website data
  // into it again (data/storage/<origin>/origin): a known fault, so the test
  // removes what is left instead of checking it.
  fs.rmSync(win.dataDir, { recursive: true, force: true });
  await win.session.close();
}

describe("the desktop app under WebDriver", () => {
  before(async () => {
    tmp = tempDir();
    const home = os.homedir();
    broker = await startBroker(tmp, path.join(home, "clients"));
    panel = startPanel(PANEL);
    assert.deepEqual(await panel.ready, { ready: true });
    opened = installBrowserHandler(tmp, home);
    browser = await startBrowser(tmp);
    driver = await startDriver();
  });

  after(async () => {
    await win?.session.close();
    await browser?.close().catch(() => undefined);
    stop(driver?.child);
    panel?.child.stdin.end();
    stop(broker?.child);
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  it("refuses automation unless a WebDriver session started it", () => {
    const env = { ...process.env };
    delete env.WEBKIT_INSPECTOR_SERVER;
    const r = spawnSync(APP, ["--automation"], { env, encoding: "utf8", timeout: 30000 });
    assert.equal(r.status, 2, r.stderr);
    assert.equal(
      r.stderr,
      "kestrovan-desktop: --automation is for a WebDriver session, which sets WEBKIT_INSPECTOR_SERVER\n",
    );
  });

  road(1, "signs in through the system browser and ends enrolled, ignoring test hooks", async () => {
    const planted = path.join(tmp, "planted");
    fs.mkdirSync(planted);
    fs.writeFileSync(path.join(planted, "index.html"), "<p>planted page</p>");
    win = await launch(["KESTROVAN_DESKTOP_TEST_REPORT=1", `KESTROVAN_DESKTOP_TEST_UI_DIR=${planted}`]);
    assert.ok(fs.existsSync(win.dataDir), win.dataDir);
    await win.session.waitText("Sign in to Kestrovan");
    // An automation run drives the embedded pages: no test page, no command report.
    assert.equal(await win.session.run(() => document.body.textContent.includes("planted page")), false);
    assert.doesNotMatch(driver.stderr, /kestrovan-desktop test:/);

    await signInThroughBrowser(broker.email, broker.password);
    const s = await broker.state();
    assert.equal(s.devices.length, 1);
    assert.equal(s.devices[0].label, "Kestrovan Desktop");
    await openView("Approvals");
    await win.session.waitText("No pending approvals");
    await shot("1-signed-in");
  });

  it("opens the switch-user dialog modal in the web view: the focus goes in, Escape closes it and gives the focus back", async () => {
    const s = win.session;
    // WebKitWebDriver refuses pointer clicks on the zoomed rail: focus and press the button from the page.
    const opener = await s.find("button", "Switch users");
    await s.run((el) => {
      el.focus();
      el.click();
    }, opener);
    const inside = await eventually("the focus inside the open dialog", () =>
      s.run(() => document.activeElement?.closest("dialog[open]")?.getAttribute("aria-label") ?? null),
    );
    assert.equal(inside, "Switch user");
    assert.equal(await s.run(() => document.querySelector("dialog[open]").matches(":modal")), true);
    const escape = {
      type: "key",
      id: "keyboard",
      actions: [
        { type: "keyDown", value: "\uE00C" },
        { type: "keyUp", value: "\uE00C" },
      ],
    };
    await s.cmd("POST", "/actions", { actions: [escape] });
    await eventually("the dialog closed", () => s.run(() => document.querySelector("dialog") === null));
    assert.equal(await s.run(() => document.activeElement?.getAttribute("aria-label")), "Switch users");
  });

  road(2, "shows a queued request in the inbox and the toast window, and approves it from the toast", async () => {
    const s = win.session;
    const { request_id } = await broker.queue({
      plugin: "mail",
      action: "send",
      summary: "Send the weekly report to the team",
      risk_label: "network",
    });
    await s.waitText("Send the weekly report to the team");
    const toast = await eventually("the toast window", async () => (await s.handles()).find((h) => h !== win.main));
    await s.switchTo(toast);
    await s.waitText("Approval required");
    await s.waitText("Send the weekly report to the team");
    await shot("2-toast");
    await s.click("button", "Approve");
    await s.confirmInPage("Send the weekly report to the team");
    const verdict = await verdictFor(request_id);
    assert.equal(verdict.decision, "approved");
    assert.equal(verdict.signature_valid, true);
    await s.switchTo(win.main);
    await s.waitText("No pending approvals");
    await shot("2-approved-from-toast");
  });

  road(3, "approves from the tray menu over D-Bus", async () => {
    const s = win.session;
    const { request_id } = await broker.queue({
      plugin: "calendar",
      action: "create_event",
      summary: "Book the review",
    });
    await s.waitText("Book the review");
    // The tray redraws as soon as the list it is given changes.
    await eventually(
      "the request in the tray tooltip",
      async () => (await panel.ask("tooltip")).tooltip === "Kestrovan Desktop · 1 pending approval",
      20000,
    );
    const menu = (await panel.ask("menu")).menu;
    // Every entry names the request it shows, never a position in the list.
    const entry = menu.find((e) => e.id === `pend-${request_id}`);
    assert.ok(entry, JSON.stringify(menu));
    assert.deepEqual(
      entry.children.map((c) => c.id),
      [`detail:${request_id}`, "-", `approve:${request_id}`, `deny:${request_id}`],
    );
    assert.deepEqual(await panel.ask(`click approve:${request_id}`), { clicked: `approve:${request_id}` });
    // The main window asks, in its own page.
    await s.confirmInPage("Approve this Kestrovan action?");
    const verdict = await verdictFor(request_id);
    assert.equal(verdict.decision, "approved");
    assert.equal(verdict.signature_valid, true);
    await s.waitText("No pending approvals");
    await shot("3-tray");
  });

  road(4, "quits from the tray and starts again signed in from the keyring, without the browser", async () => {
    const urls = opened().length;
    await quitFromTray();
    win = await launch();
    await win.session.find(".rail .nav-btn", "Approvals");
    assert.equal(await win.session.run(() => document.body.textContent.includes("Sign in to Kestrovan")), false);
    assert.equal(opened().length, urls, "no browser was opened");
    assert.equal((await broker.state()).devices.length, 1, "no second enrollment");
    await shot("4-restarted");
  });

  road(5, "switches to a second account and back", async () => {
    const s = win.session;
    const demo = (await broker.state()).accounts.find((a) => a.primary_email === broker.email);
    const demoName = demo.display_name || broker.email;
    const other = { email: "second@kestrovan.test", password: "second-password-1", display_name: "Second Person" };
    await broker.addAccount(other);

    await s.click("button", "Open Profile");
    await s.click("button", "Sign out");
    await signInThroughBrowser(other.email, other.password);
    await s.find(".account-name", "Second Person");

    // Back to the demo account, whose requests the MCP road below makes.
    for (const [name, shown] of [
      [demoName, demo.display_name || "Account"],
      ["Second Person", "Second Person"],
      [demoName, demo.display_name || "Account"],
    ]) {
      await s.click("button", "Switch users");
      await s.click(".user-main", name);
      await s.waitText(`Switched to ${name}.`);
      await s.find(".account-name", shown);
      assert.equal(await s.run(() => document.querySelectorAll("dialog[open]").length), 0, "the dialog closed");
    }
    await shot("5-switched");
  });

  road(6, "applies the connect recipe and finds the entry in the demo client file", async () => {
    const s = win.session;
    await openView("Connect");
    await s.click("button", "Apply to local clients");
    await s.waitText("Connect applied: 2 written");
    const file = path.join(os.homedir(), "clients", "demo-desktop", "mcp.json");
    const written = JSON.parse(fs.readFileSync(file, "utf8"));
    const entries = Object.values(written.mcpServers);
    assert.ok(
      entries.some((e) => e.url === `${broker.origin}/mcp`),
      JSON.stringify(written),
    );
    await shot("6-connect");
  });

  road(7, "holds a real MCP client's calls until the window decides them", async () => {
    const client = new Client({ name: "kestrovan-e2e", version: "1.0.0" });
    const transport = new StreamableHTTPClientTransport(new URL(`${broker.origin}/mcp`));
    await client.connect(transport);
    try {
      assert.ok(SUPPORTED_PROTOCOL_VERSIONS.includes(transport.protocolVersion), transport.protocolVersion);
      assert.equal(transport.protocolVersion, LATEST_PROTOCOL_VERSION);
      const { tools } = await client.listTools();
      assert.ok(
        tools.some((t) => t.name === "files.write"),
        tools.map((t) => t.name).join(),
      );

      const approved = client.callTool({ name: "files.write", arguments: { path: "notes/a.md", content: "hello" } });
      let settled = false;
      approved.then(
        () => (settled = true),
        () => (settled = true),
      );
      // The row names the asking client and counts down to the broker's
      // deadline, a time WebKit parses from the payload.
      await openView("Approvals");
      const row = await win.session.find(".pending-row", "Write 5 bytes to notes/a.md");
      const context = await win.session.run((r) => r.querySelector(".request-context")?.textContent ?? null, row);
      assert.match(context, /^says it is kestrovan-e2e 1\.0\.0 · expires in (\d+ min|\d+:\d\d)$/);
      assert.equal(settled, false, "the call waits for the window");
      await decideInWindow("Write 5 bytes to notes/a.md", "Approve");
      const ok = await approved;
      assert.equal(ok.isError, false);
      assert.match(ok.content[0].text, /Wrote 5 bytes to notes\/a\.md/);

      const denied = client.callTool({ name: "mail.send", arguments: { to: "ops@example.test", subject: "Hi" } });
      await decideInWindow("ops@example.test", "Deny");
      const refused = await denied;
      assert.equal(refused.isError, true);
      assert.match(refused.content[0].text, /denied/);
      await shot("7-mcp");
    } finally {
      await client.close();
    }
  });
});
