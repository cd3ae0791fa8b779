// The app signed in against the development broker: the time from an Approve
// click to the broker's verified verdict against a plain HTTP POST of the
// same kind of body, then the CPU time of the app's process tree while it sits
// idle: with nothing pending, 5 pending with the toast shown and closed (the
// app under the driver), 5 pending from the keyring with the window open and
// hidden, 300 pending, and the broker down. Among them, the worst main-loop
// latency while the broker holds a verdict for 20 s (under the driver, which
// approves) and a poll for 20 s (started from the keyring); the app reaches
// the broker through a fault proxy that can hold a call.
//
// Usage: node bench/desktop/signed-in.mjs APP PANEL
// Environment: IDLE_SECONDS (default 120; 0 skips the idle measurement),
// SETTLE_SECONDS (default 5), APPROVE_RUNS (default 9), HOLD_SECONDS (default
// 20; 0 skips the latency measurement).
// It signs in and enrolls, which writes the keyring, so it runs only inside
// tests/shell/run-in-session.sh (a private session bus, keyring and HOME).

import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { installBrowserHandler, launchApp, signInThroughBrowser, startPanel } from "../../e2e/lib/desktop.mjs";
import { startFaultProxy } from "../../e2e/lib/fault-proxy.mjs";
import { eventually, REPO, startBroker, startBrowser, stop, tempDir } from "../../e2e/lib/harness.mjs";
import { startDriver } from "../../e2e/lib/webdriver.mjs";

const [APP, PANEL] = process.argv.slice(2).map((p) => path.resolve(p));
const IDLE_SECONDS = Number(process.env.IDLE_SECONDS ?? 120);
const SETTLE_SECONDS = Number(process.env.SETTLE_SECONDS ?? 5);
const APPROVE_RUNS = Number(process.env.APPROVE_RUNS ?? 9);
const HOLD_SECONDS = Number(process.env.HOLD_SECONDS ?? 20);
const PROC = path.join(path.dirname(fileURLToPath(import.meta.url)), "proc.sh");

if (!APP || !PANEL) {
  console.error("usage: signed-in.mjs APP PANEL");
  process.exit(2);
}
if (process.env.KESTROVAN_PRIVATE_SESSION !== "1") {
  console.log("signed in: skipped (it enrolls into the keyring: run under tests/shell/run-in-session.sh)");
  process.exit(0);
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** When the broker recorded the accepted verdict for `requestId` (after verifying it), in epoch ms. */
async function verifiedAt(broker, requestId) {
  const v = await eventually(
    `the broker's verdict for ${requestId}`,
    async () => (await broker.state()).verdicts.find((x) => x.request_id === requestId && x.accepted),
    30000,
  );
  return Date.parse(v.received_at);
}

/** One POST on a fresh connection (the app reuses its connection to the broker); resolves with the status. */
function plainPost(origin, pathName, token, text) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      `${origin}${pathName}`,
      {
        method: "POST",
        agent: false,
        headers: {
          authorization: `Bearer ${token}`,
          "content-type": "application/json",
          "content-length": Buffer.byteLength(text),
        },
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      },
    );
    req.on("error", reject);
    req.end(text);
  });
}

/**
 * Clicks an element from the page's script; resolves with the page's clock at
 * the click. (The measurement is of the app, not of the driver's pointer.)
 */
async function press(session, css, text) {
  const element = await session.find(css, text);
  // Approve and Deny ignore activation for a moment after the request shows.
  await eventually(`${css} ${JSON.stringify(text)} enabled`, () => session.run((e) => !e.disabled, element));
  return session.run((e) => {
    const t = Date.now();
    e.click();
    return t;
  }, element);
}

/** Approves `summary` from its detail view; resolves with the page's clock at the click. */
async function approveInWindow(session, summary) {
  await press(session, "body *", summary);
  await session.waitText("← Back to inbox");
  return press(session, "button", "Approve");
}

async function measureApprovals(broker, win, device) {
  const app = [];
  const post = [];
  // Run 0 warms both roads up (the broker's code, the page's) and is not counted.
  for (let i = 0; i <= APPROVE_RUNS; i++) {
    const summary = `Bench approval ${i}`;
    const queued = await broker.queue({ plugin: "bench", action: `approve_${i}`, summary });
    await win.session.waitText(summary);
    const clicked = await approveInWindow(win.session, summary);
    const appMs = (await verifiedAt(broker, queued.request_id)) - clicked;
    await win.session.waitText("No pending approvals");

    const plain = await broker.queue({ plugin: "bench", action: `post_${i}`, summary: `Bench post ${i}` });
    const item = (await device.pending()).find((p) => p.request_id === plain.request_id);
    const text = JSON.stringify(device.verdictBody(item, "approved"));
    const sent = Date.now();
    // The same road as the app's: through the proxy.
    const status = await plainPost(proxy.origin, "/v1/app/verdicts", device.deviceToken, text);
    if (status !== 200) throw new Error(`the plain verdict POST answered ${status}`);
    const postMs = (await verifiedAt(broker, plain.request_id)) - sent;
    if (i > 0) {
      app.push(appMs);
      post.push(postMs);
    }
  }
  return { app, post };
}

/** Starts the app as a person does, signed in from the keyring; resolves once its page loaded and its first poll had time. */
async function startSignedIn(args) {
  const child = spawn(APP, args, {
    env: { ...process.env, KESTROVAN_DESKTOP_TEST_REPORT: "1" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (d) => (err += String(d)));
  await eventually(
    "the signed-in app's first poll",
    () => {
      if (child.exitCode !== null) throw new Error(`the app ended with ${child.exitCode}: ${err}`);
      return /test: page-loaded main/.test(err);
    },
    60000,
  );
  // The native watcher polls at start and tells the page only of a change:
  // no report marks its first answer.
  await sleep(5000);
  return child;
}

/** Whether the process `pid` has ended (gone, or a zombie its parent has not reaped yet). */
function ended(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] === "Z";
  } catch {
    return true;
  }
}

/** Prints the CPU time of `pid`'s process tree over IDLE_SECONDS after SETTLE_SECONDS. */
async function idleCpu(pid, what) {
  await sleep(SETTLE_SECONDS * 1000);
  const { stdout } = await promisify(execFile)(PROC, ["cpu", String(pid), String(IDLE_SECONDS)]);
  const [total, ui, web, net] = stdout.trim().split(" ");
  console.log(
    `idle CPU over ${IDLE_SECONDS} s, signed in, ${what}: ${total} % of one core (UI ${ui}, web ${web}, network ${net})`,
  );
}

/**
 * The slowest answer of the app's main context over D-Bus, sampled every
 * 100 ms while `hold()` holds a call at the broker for HOLD_SECONDS: the tray
 * item's Properties.Get and, when the app owns its application id (not
 * under the driver), org.gtk.Actions List on it.
 */
async function heldLatency(what, hold) {
  const holdMs = HOLD_SECONDS * 1000;
  // The sampling starts once the call is held and ends before the broker answers.
  await hold(holdMs);
  const r = await panel.ask(`latency ${holdMs - 2000}`);
  if (r.error) throw new Error(`latency while ${what}: ${r.error}`);
  const worst = Math.max(r.tooltip_ms, r.actions_ms ?? 0);
  const actions = r.actions_ms === null ? "not on the bus" : `${r.actions_ms.toFixed(1)} ms`;
  console.log(
    `main-loop latency while the broker holds ${what} ${HOLD_SECONDS} s: worst ${worst.toFixed(1)} ms ` +
      `over ${r.samples} samples (tray Properties.Get ${r.tooltip_ms.toFixed(1)} ms, ` +
      `org.gtk.Actions List ${actions}; target at most 50 ms)`,
  );
}

/** Holds the next poll at the broker; resolves once it is held. */
async function holdPoll(holdMs) {
  const polls = () => proxy.seen.filter((r) => r.path === "/v1/app/pending").length;
  proxy.fault({ path: "/v1/app/pending", action: "delay", ms: holdMs, times: 1 });
  const before = polls();
  await eventually("a poll held by the broker", () => polls() > before, 15000);
}

/** Approves a new request in the driven window and holds the verdict at the broker. */
async function holdVerdict(session, holdMs) {
  const summary = "Bench held verdict";
  await broker.queue({ plugin: "bench", action: "held", summary });
  await session.waitText(summary);
  const verdicts = () => proxy.seen.filter((r) => r.method === "POST" && r.path === "/v1/app/verdicts").length;
  proxy.fault({ method: "POST", path: "/v1/app/verdicts", action: "delay", ms: holdMs, times: 1 });
  const sent = verdicts();
  await approveInWindow(session, summary);
  await eventually("a verdict held by the broker", () => verdicts() > sent, 15000);
}

const tmp = tempDir();
let broker, proxy, panel, browser, driver, win, app;
try {
  broker = await startBroker(tmp);
  // The app reaches the broker through a fault proxy (passing everything
  // unless told otherwise), so that the broker can be made to hold a call.
  proxy = await startFaultProxy(broker.origin);
  panel = startPanel(PANEL);
  await panel.ready;
  const opened = installBrowserHandler(tmp, os.homedir());
  browser = await startBrowser(tmp);
  driver = await startDriver();

  win = await launchApp(driver, APP);
  await signInThroughBrowser(
    { session: win.session, broker: { origin: proxy.origin }, browser, opened },
    broker.email,
    broker.password,
  );
  // Approve sends at once, without a dialog.
  await press(win.session, ".rail .nav-btn", "Approvals");
  await press(win.session, "button", "Customize");
  await press(win.session, "[role=radio]", "Simple yes");
  await press(win.session, ".drawer-head button", "Close");
  await win.session.waitText("No pending approvals");

  // A second device of the same account, driven by script, sends the plain POSTs.
  const { enrolledDevice } = await import(path.join(REPO, "tools/dev-broker/dist/test/helpers.js"));
  const device = await enrolledDevice(broker.origin);
  const { app: appMs, post: postMs } = await measureApprovals(broker, win, device);
  const a = median(appMs);
  const p = median(postMs);
  console.log(`Approve to verified verdict, ms per run: app ${appMs.join(" ")}; plain POST ${postMs.join(" ")}`);
  console.log(
    `Approve to verified verdict, median of ${APPROVE_RUNS}: app ${a} ms, plain POST ${p} ms; ` +
      `app/POST ${(a / Math.max(p, 1)).toFixed(2)}x (target: at most 2 x POST + 2 ms = ${2 * p + 2} ms)`,
  );

  if (HOLD_SECONDS > 0) {
    await heldLatency("a verdict (under the driver)", (ms) => holdVerdict(win.session, ms));
    await win.session.waitText("No pending approvals", HOLD_SECONDS * 1000 + 15000);
  }

  if (IDLE_SECONDS > 0) {
    // The app the driver started: a descendant of the driver named after the binary.
    const appPid = async () => {
      const { stdout } = await promisify(execFile)("ps", ["-e", "-o", "pid=,ppid=,comm="]);
      const rows = stdout
        .trim()
        .split("\n")
        .map((l) => l.trim().split(/\s+/));
      const tree = new Set([String(driver.child.pid)]);
      for (let grew = true; grew;) {
        grew = false;
        for (const [pid, ppid] of rows) if (tree.has(ppid) && !tree.has(pid)) grew = tree.add(pid);
      }
      const name = path.basename(APP).slice(0, 15);
      return Number(rows.find(([pid, , comm]) => tree.has(pid) && comm === name)[0]);
    };
    await idleCpu(await appPid(), "nothing pending, main window open (under the driver)");
    for (let i = 1; i <= 5; i++) {
      await broker.queue({ plugin: "bench", action: `idle_${i}`, summary: `Bench idle request ${i}` });
    }
    await win.session.waitText("Bench idle request 5");
    const toast = await eventually("the toast window", async () =>
      (await win.session.handles()).find((h) => h !== win.main),
    );
    await idleCpu(await appPid(), "5 pending, toast shown (under the driver)");
    await win.session.switchTo(toast);
    await win.session.click("button", "Dismiss");
    await win.session.switchTo(win.main);
    await idleCpu(await appPid(), "5 pending, toast closed (under the driver)");
    // Quit from the tray and start again from the keyring, as the app runs every day.
    const pid = await appPid();
    const quitAt = Date.now();
    const quit = await panel.ask("click quit");
    // Without the tray's menu the driver ends the app instead.
    if (quit.clicked !== "quit") await win.session.close();
    await eventually("the app to end", () => ended(pid), 30000);
    console.log(`quit from the tray: the app ended ${Date.now() - quitAt} ms after the click`);
    // The app removes its throw-away folder on the way out, but WebKit's
    // network process, which ends after it, now and then writes into it again
    // (see e2e/desktop/app.test.mjs): waiting for the folder to go could wait
    // for ever.
    fs.rmSync(win.dataDir, { recursive: true, force: true });
    await win.session.close();
    win = null;
    // Hidden as at login (closed to the tray), then open as a person starts it.
    for (const [where, args] of [
      ["main window hidden", ["--autostart"]],
      ["main window open", []],
    ]) {
      app = await startSignedIn(args);
      await idleCpu(app.pid, `5 pending, ${where}`);
      if (args.length === 0) {
        if (HOLD_SECONDS > 0) await heldLatency("a poll", holdPoll);
        for (let i = 6; i <= 300; i++)
          await broker.queue({ plugin: "bench", action: `many_${i}`, summary: `Bench ${i}` });
        await idleCpu(app.pid, "300 pending, main window open");
        // Down as a broker that is gone: connections refused.
        await proxy.refuse();
        stop(broker.child);
        await idleCpu(app.pid, "300 pending, broker down, main window open");
      }
      app.kill("SIGTERM");
      await new Promise((r) => app.once("exit", r));
    }
  }
} finally {
  if (app && app.exitCode === null) {
    app.kill("SIGTERM");
    await new Promise((r) => app.once("exit", r));
  }
  await win?.session.close();
  await browser?.close().catch(() => undefined);
  stop(driver?.child);
  panel?.child.stdin.end();
  await proxy?.close();
  stop(broker?.child);
  fs.rmSync(tmp, { recursive: true, force: true });
}
