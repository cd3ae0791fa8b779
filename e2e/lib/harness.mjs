// End-to-end harness: starts the development broker and kestrovan-bridge on
// free loopback ports, and Debian's Chromium (headless, kept off the network)
// through playwright-core. Missing prerequisites fail loudly.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const ARTIFACTS = path.join(REPO, "e2e", "artifacts");
export const CHROMIUM = process.env.KESTROVAN_CHROMIUM || "/usr/bin/chromium";

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// A built executable at `rel` inside a build directory: $<envName>, else the
// build directory of $BUILD_DIR, else the newest build*/<rel>.
export function findBuilt(rel, envName) {
  const fromEnv = process.env[envName] && path.resolve(REPO, process.env[envName]);
  if (fromEnv) {
    if (!fs.existsSync(fromEnv)) throw new Error(`${envName}=${fromEnv} does not exist`);
    return fromEnv;
  }
  const buildDir = process.env.BUILD_DIR ? path.resolve(REPO, process.env.BUILD_DIR) : null;
  const candidates = [];
  if (buildDir) candidates.push(path.join(buildDir, rel));
  for (const entry of fs.readdirSync(REPO)) {
    if (entry === "build" || entry.startsWith("build-") || entry.startsWith("build_")) {
      candidates.push(path.join(REPO, entry, rel));
    }
  }
  const found = candidates
    .filter((p) => fs.existsSync(p))
    .map((p) => ({ p, mtime: fs.statSync(p).mtimeMs }))
    .sort((a, b) => b.mtime - a.mtime);
  if (buildDir && fs.existsSync(candidates[0])) return candidates[0];
  if (found.length === 0) {
    throw new Error(
      `${path.basename(rel)} not found: build it first (make test, or cmake --build <dir> --target ${path.basename(rel)}) or set ${envName}`,
    );
  }
  return found[0].p;
}

export function findBridge() {
  return findBuilt("platform/bridge/kestrovan-bridge", "KESTROVAN_BRIDGE");
}

/** Spawns a program and resolves with its first stdout line parsed as JSON. */
function spawnWithHandshake(cmd, args, name, env = process.env) {
  const child = spawn(cmd, args, { cwd: REPO, stdio: ["ignore", "pipe", "pipe"], env });
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(String(d)));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error(`${name} did not print its start line within 20 s: ${stderr.join("")}`));
    }, 20000);
    const lines = readline.createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      clearTimeout(timer);
      try {
        resolve({ child, info: JSON.parse(line), stderr });
      } catch (e) {
        child.kill();
        reject(new Error(`${name} start line is not JSON: ${line}`));
      }
    });
    // keep draining stdout so the child never blocks on a full pipe
    lines.on("line", () => undefined);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited early with ${code}: ${stderr.join("")}`));
    });
  });
}

/**
 * Starts the development broker. Without `eventStream` it offers no event
 * stream, so the app polls exactly as it does against such a broker; the
 * roads of the live stream ask for it.
 */
export async function startBroker(tmp, connectDir = path.join(tmp, "clients"), { eventStream = false } = {}) {
  const main = path.join(REPO, "tools/dev-broker/dist/main.js");
  if (!fs.existsSync(main)) {
    const r = spawnSync("npm", ["run", "build", "-w", "tools/dev-broker"], { cwd: REPO, stdio: "inherit" });
    if (r.status !== 0 || !fs.existsSync(main)) throw new Error("could not build tools/dev-broker");
  }
  const { child, info } = await spawnWithHandshake(
    process.execPath,
    [main, "--port", "0", "--connect-dir", connectDir, ...(eventStream ? [] : ["--no-event-stream"])],
    "dev-broker",
  );
  const origin = info.origin;
  const json = async (method, p, body) => {
    const res = await fetch(origin + p, {
      method,
      headers: body ? { "content-type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${p} answered ${res.status}: ${text}`);
    return JSON.parse(text);
  };
  return {
    child,
    origin,
    email: info.email,
    password: info.password,
    queue: (req) => json("POST", "/dev/requests", req),
    state: () => json("GET", "/dev/state"),
    addAccount: (acc) => json("POST", "/dev/accounts", acc),
  };
}

export async function startBridge(tmp) {
  const exe = findBridge();
  const args = ["--port", "0", "--keychain", "memory", "--presence", "approve"];
  const dist = path.join(REPO, "ui/dist/index.html");
  if (fs.existsSync(dist)) args.push("--ui-dir", path.dirname(dist));
  const env = {
    ...process.env,
    HOME: tmp,
    XDG_CONFIG_HOME: path.join(tmp, "config"),
    XDG_DATA_HOME: path.join(tmp, "data"),
  };
  const { child, info } = await spawnWithHandshake(exe, args, "kestrovan-bridge", env);
  const base = `http://127.0.0.1:${info.port}`;
  const call = async (method, p, body) => {
    const res = await fetch(base + p, {
      method,
      headers: { "X-Kestrovan-Token": info.token, ...(body ? { "content-type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${p} answered ${res.status}: ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    child,
    exe,
    url: info.url,
    toastUrl: `${info.url}&window=approval-toast`,
    state: () => call("GET", "/bridge/state"),
    trayClick: (id) => call("POST", "/bridge/tray-click", { id }),
    invoke: (cmd, args = {}) => call("POST", "/ipc/invoke", { cmd, args, window: "main" }),
  };
}

export async function startBrowser(tmp) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium not found at ${CHROMIUM} (apt-get install chromium)`);
  const context = await chromium.launchPersistentContext(path.join(tmp, "chromium-profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1180, height: 820 },
  });
  // Only the loopback servers of the test are reachable; everything else
  // (the avatar service, for one) is refused without touching the network.
  await context.route(/^(?!http:\/\/(127\.0\.0\.1|localhost)[:/]).*/, (route) => route.abort());
  return context;
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "kestrovan-e2e-"));
}

/** Polls `fn` until it returns a truthy value; fails with `what` after `ms`. */
export async function eventually(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

export function stop(child) {
  if (child && child.exitCode === null) child.kill("SIGTERM");
}

/**
 * Starts the broker, the bridge and the browser with the main window open on
 * the bridge's page, filling `app` as each one comes up so that `closeApp`
 * also cleans up after a start that failed half-way.
 */
export async function openApp(app) {
  app.tmp = tempDir();
  app.broker = await startBroker(app.tmp);
  app.bridge = await startBridge(app.tmp);
  app.context = await startBrowser(app.tmp);
  app.main = await app.context.newPage();
  // The app asks with its own in-page dialog; a native one would be a fault.
  app.main.on("dialog", (d) => {
    console.error(`unexpected native dialog: ${d.message()}`);
    void d.dismiss();
  });
  await app.main.goto(app.bridge.url);
}

/**
 * Answers the app's in-page confirmation that asks `question` with OK, and
 * waits until it is gone.
 */
export async function confirmInPage(page, question) {
  const dialog = page.getByRole("alertdialog", { name: question });
  await dialog.getByRole("button", { name: "OK" }).click();
  await dialog.waitFor({ state: "detached" });
}

export async function closeApp(app) {
  await app.context?.close().catch(() => undefined);
  stop(app.bridge?.child);
  stop(app.broker?.child);
  if (app.tmp) fs.rmSync(app.tmp, { recursive: true, force: true });
}

/**
 * Signs in from the sign-in screen: the core opens the broker's authorization
 * page, which is completed in a second tab, and the app ends up enrolled.
 */
export async function signIn({ broker, bridge, context, main }, email, password) {
  const seen = (await bridge.state()).opened_urls.length;
  await main.getByText("Sign in to Kestrovan").waitFor();
  await main.getByLabel("Server URL").fill(broker.origin);
  await main.getByRole("button", { name: "Continue" }).click();
  await main.getByText("Waiting for sign-in").waitFor();
  const url = await eventually("the authorization URL in opened_urls", async () => {
    const urls = (await bridge.state()).opened_urls;
    return urls.length > seen ? urls[urls.length - 1] : null;
  });
  assert.ok(url.startsWith(`${broker.origin}/oauth/authorize?`), url);
  await signInAtBroker(context, url, email, password);
  await main.getByText("Signed in and enrolled.").waitFor();
}

/** Fills the broker's sign-in page at `url` in a new tab of `context`, as the person would. */
export async function signInAtBroker(context, url, email, password) {
  const tab = await context.newPage();
  await tab.goto(url);
  await tab.fill("input[name=email]", email);
  await tab.fill("input[name=password]", password);
  await tab.click("button:has-text('Sign in')");
  await tab.waitForLoadState();
  await tab.close();
}
