// kestrovan-desktop signed in against a fault proxy (lib/fault-proxy.mjs) in
// front of the development broker, inside the session that
// tests/shell/run-in-session.sh sets up: the main loop keeps answering over
// D-Bus while the broker holds a poll or a verdict, outages show their
// banner and tray tooltip and end without the user, a verdict whose answer
// was lost is named once its request is gone, a flood of MCP calls, and a
// revoked session. The steps build on each other, in order.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { endRig, openView, roadsOf, startRigBehindProxy } from "../lib/desktop.mjs";
import { ARTIFACTS, eventually, findBuilt } from "../lib/harness.mjs";

const APP = findBuilt("platform/gtk/kestrovan-desktop-test-hooks", "KESTROVAN_DESKTOP");
const PANEL = findBuilt("tests/shell/kestrovan-test-panel", "KESTROVAN_TEST_PANEL");
// How long a main-context call may take while the broker holds a call: far
// above a busy machine's scheduling noise, far below a blocked main loop.
const ANSWER_MS = 250;

let tmp, broker, proxy, driver, browser, panel, win, host;

const road = roadsOf("faults");

async function shot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, `faults-${name}.png`), await win.session.screenshot());
}

/** The desktop notifications open now that name a request of the flood. */
async function floodNotices() {
  const answer = await panel.ask("notifications");
  assert.ok(answer.notifications, JSON.stringify(answer));
  return answer.notifications.filter((n) => /flood|more request/.test(n.body));
}

/**
 * How long the tray item's Properties.Get takes, a call the app's main
 * context answers (through the panel, whose own part is a pipe round trip).
 */
async function mainContextAnswerMs() {
  const t = Date.now();
  const tip = await panel.ask("tooltip");
  assert.ok(tip.tooltip, JSON.stringify(tip));
  return Date.now() - t;
}

/** Checks the main context while `held()` is true, a few times over. */
async function answersWhile(what, held) {
  const times = [];
  while (held() && times.length < 6) {
    times.push(await mainContextAnswerMs());
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.ok(times.length >= 3, `only ${times.length} calls while ${what}`);
  assert.ok(
    times.every((ms) => ms < ANSWER_MS),
    `main context answers while ${what}: ${times.join(", ")} ms`,
  );
}

const tooltip = async () => (await panel.ask("tooltip")).tooltip;
const menuRequests = async () => (await panel.ask("menu")).menu.filter((e) => e.id.startsWith("pend-"));
const banner = () =>
  win.session.run(() => document.querySelector("[data-testid=watch-banner] > span")?.textContent ?? null);
const verdictsFor = async (id) => (await broker.state()).verdicts.filter((v) => v.request_id === id);
const inboxRows = () => win.session.run(() => document.querySelectorAll(".pending-row").length);

async function queue(summary) {
  const { request_id } = await broker.queue({ plugin: "mail", action: "send", summary });
  await win.session.waitText(summary);
  return request_id;
}

/** Opens a pending request from the inbox and presses Approve, answering the confirmation. */
async function approveInWindow(summary) {
  const s = win.session;
  // A verdict that failed leaves the detail open.
  if (await s.run(() => [...document.querySelectorAll("button")].some((b) => b.textContent.includes("Back to inbox"))))
    await s.click("button", "← Back to inbox");
  await openView(s, "Approvals");
  await s.click(".pending-row", summary);
  await s.waitText("← Back to inbox");
  await s.click("button", "Approve");
  await s.confirmInPage("Approve this Kestrovan action?");
}

describe("the desktop app behind a faulty network", () => {
  before(async () => {
    ({ tmp, broker, proxy, driver, browser, panel, win } = await startRigBehindProxy(APP, PANEL, ["--notifications"]));
    host = `127.0.0.1:${proxy.port}`;
  });

  after(() => endRig({ tmp, proxy, broker, panel, browser, driver, win }));

  road(1, "answers over D-Bus while the broker holds a poll and while it holds a verdict", async () => {
    const id = await queue("Send the held report");
    const polls = () => proxy.seen.filter((r) => r.path === "/v1/app/pending").length;
    proxy.fault({ path: "/v1/app/pending", action: "delay", ms: 4000, times: 1 });
    const before = polls();
    await eventually("a poll held by the broker", () => polls() > before, 10000);
    const heldUntil = Date.now() + 3500;
    await answersWhile("the broker holds a poll", () => Date.now() < heldUntil);

    proxy.fault({ method: "POST", path: "/v1/app/verdicts", action: "delay", ms: 4000, times: 1 });
    await approveInWindow("Send the held report");
    const verdictHeld = Date.now() + 3000;
    await answersWhile("the broker holds a verdict", () => Date.now() < verdictHeld);
    await win.session.waitText("No pending approvals");
    const verdicts = await verdictsFor(id);
    assert.equal(verdicts.length, 1, JSON.stringify(verdicts));
    assert.equal(verdicts[0].accepted, true);
  });

  road(2, "shows each outage in the banner and the tray tooltip, and ends it without the user", async () => {
    const id = await queue("Send during the outage");
    const offlineTip = `Kestrovan Desktop · can't reach ${host}`;
    const cases = [
      ["refused connections", () => proxy.refuse(), new RegExp(`^Can't reach ${host}\\. Retrying in [\\d.]+ s\\.`)],
      [
        "an answer reset mid-body",
        () => proxy.fault({ path: "/v1/app/pending", action: "reset" }),
        new RegExp(`^Can't reach ${host}\\. Retrying in [\\d.]+ s\\.`),
      ],
      [
        "a 502 page",
        () => proxy.fault({ path: "/v1/app/pending", action: "status502" }),
        new RegExp(`^${host} answered with an error \\(HTTP 502\\)\\. Retrying in [\\d.]+ s\\.`),
      ],
    ];
    for (const [what, fail, text] of cases) {
      await fail();
      const shown = await eventually(`the banner for ${what}`, async () => {
        const b = await banner();
        return b && text.test(b) ? b : null;
      });
      assert.doesNotMatch(shown, /<html|<h1|Bad Gateway/i, "the page itself stays behind Details");
      await eventually(`the tray tooltip for ${what}`, async () => (await tooltip()) === offlineTip, 5000);
      if (what === "refused connections") {
        // A verdict during the outage fails at once with its text; the banner stays.
        const started = Date.now();
        await approveInWindow("Send during the outage");
        await win.session.waitText("Couldn't connect to server", 10000);
        assert.ok(Date.now() - started < 10000);
        assert.ok(text.test(await banner()));
        assert.equal((await verdictsFor(id)).length, 0);
        await shot("offline");
      }
      await proxy.pass();
      await eventually(`recovery from ${what}`, async () => (await banner()) === null, 8000);
      await eventually(
        `the tray tooltip after ${what}`,
        async () => (await tooltip()) === "Kestrovan Desktop · 1 pending approval",
        5000,
      );
    }
  });

  road(3, "names a verdict whose answer was lost once the request has left the queue", async () => {
    const [id] = (await broker.state()).requests.filter((r) => r.status === "pending").map((r) => r.request_id);
    assert.ok(id);
    proxy.fault({ method: "POST", path: "/v1/app/verdicts", action: "lose", times: 1 });
    await approveInWindow("Send during the outage");
    await win.session.waitText(`may have been recorded: the request is no longer pending.`, 15000);
    const note = await win.session.run(() => document.body.textContent);
    assert.ok(
      note.includes(
        `The approval of ${id.length > 14 ? id.slice(0, 14) + "…" : id} may have been recorded: the request is no longer pending.`,
      ),
      note,
    );
    const verdicts = await verdictsFor(id);
    assert.equal(verdicts.length, 1, JSON.stringify(verdicts));
    assert.equal(verdicts[0].accepted, true);
    await shot("lost-answer");
  });

  road(4, "takes a flood of MCP calls: the whole count, six entries, the toast follows the queue", async () => {
    const s = win.session;
    const clients = [];
    const calls = [];
    try {
      for (const n of [17, 3]) {
        const client = new Client({ name: `flood-${n}`, version: "1.0.0" });
        await client.connect(new StreamableHTTPClientTransport(new URL(`${broker.origin}/mcp`)));
        clients.push(client);
      }
      const started = Date.now();
      for (let i = 0; i < 20; i++) {
        const client = clients[i < 17 ? 0 : 1];
        const call = client.callTool({ name: "files.write", arguments: { path: `flood/f${i}.md`, content: "x" } });
        call.catch(() => undefined);
        calls.push(call);
      }
      await eventually("20 requests at the broker", async () => {
        const pending = (await broker.state()).requests.filter(
          (r) => r.status === "pending" && JSON.stringify(r).includes("flood/"),
        );
        return pending.length === 20;
      });
      assert.ok(Date.now() - started < 1000, `queued in ${Date.now() - started} ms`);

      await eventually(
        "the tray tooltip at 20",
        async () => (await tooltip()) === "Kestrovan Desktop · 20 pending approvals",
      );
      const entries = await menuRequests();
      assert.ok(entries.length >= 1 && entries.length <= 6, JSON.stringify(entries.map((e) => e.id)));
      await eventually("20 rows in the inbox", async () => (await inboxRows()) === 20);
      // Three notices at most, and one that counts the rest.
      const notices = await eventually("the flood's notices", async () => {
        const open = await floodNotices();
        return open.some((n) => /more requests? needs? approval/.test(n.body)) ? open : null;
      });
      assert.ok(notices.length <= 4, JSON.stringify(notices));

      // The toast shows the first; decided in the main window, it moves on.
      const toast = await eventually("the toast window", async () => (await s.handles()).find((h) => h !== win.main));
      await s.switchTo(toast);
      const first = await eventually("the toast's request", () =>
        s.run(() => document.body.textContent.match(/flood\/f\d+\.md/)?.[0] ?? null),
      );
      await s.switchTo(win.main);
      await approveInWindow(first);
      await eventually(
        "the tray tooltip at 19",
        async () => (await tooltip()) === "Kestrovan Desktop · 19 pending approvals",
      );
      await s.switchTo(toast);
      await eventually("the toast moved on", () => s.run((f) => !document.body.textContent.includes(f), first));
      await s.switchTo(win.main);

      // The broker drops the three calls of the client that leaves: within one poll.
      await clients.pop().close();
      const dropped = Date.now();
      await eventually(
        "the tray tooltip at 16",
        async () => (await tooltip()) === "Kestrovan Desktop · 16 pending approvals",
      );
      await eventually("16 rows in the inbox", async () => (await inboxRows()) === 16);
      assert.ok(Date.now() - dropped < 2500 + 1500, `${Date.now() - dropped} ms`);
      await shot("flood");

      await clients.pop().close();
      const emptied = Date.now();
      await eventually("an empty tray", async () => (await tooltip()) === "Kestrovan Desktop · no pending approvals");
      await eventually("no notice left", async () => (await floodNotices()).length === 0);
      assert.ok(Date.now() - emptied < 2500 + 1500, `${Date.now() - emptied} ms`);
      await s.waitText("No pending approvals");
      await eventually("the toast gone", async () => {
        if (!(await s.handles()).includes(toast)) return true;
        await s.switchTo(toast);
        // A hidden toast keeps its last page; what counts is that it is not shown.
        const left = await s.run(
          () => document.visibilityState === "visible" && /flood\/f\d+\.md/.test(document.body.textContent),
        );
        await s.switchTo(win.main);
        return !left;
      });
    } finally {
      for (const c of clients) await c.close().catch(() => undefined);
    }
  });

  road(5, "shows a revoked session with Sign in again and nothing left to act on", async () => {
    await queue("Send before the revocation");
    proxy.fault({ path: "/v1/app/", action: "status401" });
    await eventually(
      "the revoked banner",
      async () => (await banner())?.startsWith("This computer's session was revoked or has expired.") ?? false,
    );
    await win.session.find("[data-testid=watch-banner] button", "Sign in again");
    await eventually("an empty inbox", async () => (await inboxRows()) === 0);
    await eventually("an empty tray menu", async () => (await menuRequests()).length === 0);
    assert.equal(await tooltip(), "Kestrovan Desktop · session revoked or expired");
    await shot("revoked");
    await proxy.pass();
  });
});
