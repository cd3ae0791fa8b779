// The real app, kestrovan-desktop, inside the session that
// tests/shell/run-in-session.sh sets up: the tray panel of the session bus,
// the system browser that records each address it is asked to open, a start
// under WebKitWebDriver, and the sign-in through that browser. Shared by the
// desktop suite and the desktop benchmark.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import os from "node:os";
import readline from "node:readline";
import { it } from "node:test";
import { fileURLToPath } from "node:url";
import { startFaultProxy } from "./fault-proxy.mjs";
import { ARTIFACTS, eventually, signInAtBroker, startBroker, startBrowser, stop, tempDir } from "./harness.mjs";
import { captureScreen, newSession, startDriver } from "./webdriver.mjs";

const AUTOMATION_LINE = /^kestrovan-desktop: automation mode: .* throw-away folder (\S+)$/m;

/** kestrovan-test-panel, the tray panel of the session bus: one JSON answer per request line. */
export function startPanel(exe, args = []) {
  const child = spawn(exe, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const ready = next();
  return {
    child,
    ready,
    ask(request) {
      const answer = next();
      child.stdin.write(`${request}\n`);
      return answer;
    },
  };
}

/**
 * lib/atspi-probe.py, a client of the session's accessibility bus that sees
 * the app as a screen reader does; it speaks the panel's JSON lines. Start it
 * before the app, so that the app learns that assistive technology listens.
 */
export function startAtspiProbe(appName = "Kestrovan Desktop") {
  const probe = startPanel("/usr/bin/python3", [fileURLToPath(new URL("./atspi-probe.py", import.meta.url)), appName]);
  return {
    ...probe,
    /** Sends one request; an answer with `error` rejects. */
    async ask(request) {
      const answer = await probe.ask(JSON.stringify(request));
      if (answer.error) throw new Error(`atspi ${request.op}: ${answer.error}`);
      return answer;
    },
  };
}

/**
 * Installs the system browser of the session: a desktop entry for http and
 * https addresses whose program appends each address to a file in `tmp`.
 * Returns a function that lists the addresses opened so far.
 */
export function installBrowserHandler(tmp, home) {
  const openedUrls = path.join(tmp, "opened-urls");
  fs.writeFileSync(openedUrls, "");
  const apps = path.join(process.env.XDG_DATA_HOME ?? path.join(home, ".local/share"), "applications");
  fs.mkdirSync(apps, { recursive: true });
  const handler = path.join(tmp, "open-url");
  fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedUrls}'\n`, { mode: 0o755 });
  fs.writeFileSync(
    path.join(apps, "kestrovan-test-browser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Test browser",
      `Exec=${handler} %u`,
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;",
      "",
    ].join("\n"),
  );
  const config = process.env.XDG_CONFIG_HOME ?? path.join(home, ".config");
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(
    path.join(config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=kestrovan-test-browser.desktop\nx-scheme-handler/https=kestrovan-test-browser.desktop\n",
  );
  return () => fs.readFileSync(openedUrls, "utf8").split("\n").filter(Boolean);
}

/**
 * Starts `app --automation` under the driver; resolves with the window
 * session, the main window's handle and the app's throw-away folder.
 */
export async function launchApp(driver, app, envAssignments = []) {
  const seen = driver.stderr.length;
  const session = await newSession(driver, "/usr/bin/env", [...envAssignments, app, "--automation"]);
  const line = await eventually("the automation announcement", () => driver.stderr.slice(seen).match(AUTOMATION_LINE));
  return { session, main: (await session.handles())[0], dataDir: line[1] };
}

/**
 * Signs in from the app's sign-in screen: the address the app opens in the
 * system browser is completed at the broker in `browser`, and the app ends
 * up enrolled.
 */
export async function signInThroughBrowser({ session, broker, browser, opened }, email, password) {
  const before = opened().length;
  await session.waitText("Sign in to Kestrovan");
  await session.type("#server-url", "", broker.origin);
  await session.click("button", "Continue");
  await session.waitText("Waiting for sign-in");
  const url = await eventually("the sign-in address at the browser", () => opened().slice(before)[0]);
  assert.ok(url.startsWith(`${broker.origin}/oauth/authorize?`), url);
  await signInAtBroker(browser, url, email, password);
  await session.waitText("Signed in and enrolled.");
}

/** Opens a view from the rail and waits for its heading. */
export async function openView(session, label) {
  await session.click(".rail .nav-btn", label);
  await session.find(".view-header h1", label);
}

/**
 * `it` for a road of a desktop suite: when it fails, the whole display
 * (every window of the app) goes to artifacts/<prefix>-failed-<n>.png
 * before the error is reported.
 */
export function roadsOf(prefix) {
  return (n, title, fn, options = {}) =>
    it(title, options, async () => {
      try {
        await fn();
      } catch (e) {
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        try {
          fs.writeFileSync(path.join(ARTIFACTS, `${prefix}-failed-${n}.png`), captureScreen());
        } catch (shotError) {
          e.message += ` (no screenshot: ${shotError.message})`;
        }
        throw e;
      }
    });
}

/**
 * The app under WebKitWebDriver, signed in through the system browser to the
 * development broker behind the fault proxy (passing everything until told
 * otherwise), with the test panel (started with `panelArgs`) as the tray's
 * panel, on the Approvals view; with `eventStream` the broker offers its event
 * stream. `endRig` ends what this started.
 */
export async function startRigBehindProxy(app, panelExe, panelArgs = [], { eventStream = false } = {}) {
  const rig = { tmp: tempDir() };
  const home = os.homedir();
  rig.proxy = await startFaultProxy();
  rig.broker = await startBroker(rig.tmp, path.join(home, "clients"), { eventStream });
  rig.proxy.setTarget(rig.broker.origin);
  rig.panel = startPanel(panelExe, panelArgs);
  assert.deepEqual(await rig.panel.ready, { ready: true });
  const opened = installBrowserHandler(rig.tmp, home);
  rig.browser = await startBrowser(rig.tmp);
  rig.driver = await startDriver();
  rig.win = await launchApp(rig.driver, app);
  await signInThroughBrowser(
    { session: rig.win.session, broker: { origin: rig.proxy.origin }, browser: rig.browser, opened },
    rig.broker.email,
    rig.broker.password,
  );
  await openView(rig.win.session, "Approvals");
  return rig;
}

export async function endRig({ tmp, proxy, broker, panel, browser, driver, win }) {
  await win?.session.close();
  await browser?.close().catch(() => undefined);
  stop(driver?.child);
  panel?.child.stdin.end();
  await proxy?.close();
  stop(broker?.child);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
}
