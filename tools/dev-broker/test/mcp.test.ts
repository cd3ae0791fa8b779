// An MCP client against /mcp: its tool calls wait for a device's verdict.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";
import {
  type PendingItem,
  type ScriptedDevice,
  type TestBroker,
  call,
  enrolledDevice,
  startBroker,
} from "./helpers.js";

let tb: TestBroker;
let device: ScriptedDevice;
before(async () => {
  tb = await startBroker();
  device = await enrolledDevice(tb.origin);
});
after(() => tb.close());

const ACCEPT_BOTH = "application/json, text/event-stream";

async function rpc(method: string, params: unknown, headers: Record<string, string> = {}, id: number | null = 1) {
  const message: Record<string, unknown> = { jsonrpc: "2.0", method, params };
  if (id !== null) message["id"] = id;
  return fetch(`${tb.origin}/mcp`, {
    method: "POST",
    headers: { "content-type": "application/json", accept: "application/json", ...headers },
    body: JSON.stringify(message),
  });
}

/** Waits until the device sees a request for the tool (the held call has been queued). */
async function pendingFor(action: string): Promise<PendingItem> {
  for (let i = 0; i < 500; i++) {
    const found = (await device.pending()).find((p) => p.payload.action === action);
    if (found) return found;
    await sleep(10);
  }
  throw new Error(`no pending request for ${action}`);
}

test("initialize, tools/list and protocol errors", async () => {
  const init = await rpc("initialize", {
    protocolVersion: "2025-03-26",
    capabilities: {},
    clientInfo: { name: "t", version: "1" },
  });
  assert.equal(init.status, 200);
  const session = init.headers.get("mcp-session-id");
  assert.ok(session);
  const result = ((await init.json()) as any).result;
  assert.equal(result.protocolVersion, "2025-03-26");
  assert.ok(result.capabilities.tools);

  assert.equal((await rpc("notifications/initialized", {}, { "mcp-session-id": session! }, null)).status, 202);
  const list = (await (await rpc("tools/list", {}, { "mcp-session-id": session! })).json()) as any;
  const names = list.result.tools.map((t: { name: string }) => t.name);
  assert.ok(names.includes("files.write") && names.includes("mail.send"), names.join());

  const errors: [string, unknown, Record<string, string>, number, number][] = [
    ["no/such/method", {}, {}, 200, -32601],
    ["tools/call", { name: "shell.exec", arguments: {} }, {}, 200, -32602],
    ["tools/call", { name: "files.write", arguments: { path: "a" } }, {}, 200, -32602],
    ["tools/list", {}, { "mcp-session-id": "not-a-session" }, 404, -32001],
    ["tools/list", {}, { "mcp-session-id": session!, "mcp-protocol-version": "2099-01-01" }, 400, -32600],
  ];
  for (const [method, params, headers, status, code] of errors) {
    const reply = await rpc(method, params, headers);
    assert.equal(reply.status, status, method);
    assert.equal(((await reply.json()) as any).error.code, code, method);
  }
  assert.equal((await fetch(`${tb.origin}/mcp`, { headers: { accept: "text/event-stream" } })).status, 405);
});

test("initialize agrees to each supported version and offers the newest for any other", async () => {
  for (const [asked, agreed] of [
    ["2025-11-25", "2025-11-25"],
    ["2025-06-18", "2025-06-18"],
    ["2024-11-05", "2024-11-05"],
    ["2099-01-01", "2025-11-25"],
  ]) {
    const init = await rpc("initialize", {
      protocolVersion: asked,
      capabilities: {},
      clientInfo: { name: "t", version: "1" },
    });
    const result = ((await init.json()) as any).result;
    assert.equal(result.protocolVersion, agreed, asked);
    const session = init.headers.get("mcp-session-id")!;
    const ping = await rpc("ping", {}, { "mcp-session-id": session, "mcp-protocol-version": agreed });
    assert.equal(ping.status, 200, asked);
  }
});

test("a tool call is held until a verdict, then answered or refused", async () => {
  for (const [decision, isError, text] of [
    ["approved", false, /Wrote 5 bytes to notes\/a\.md/],
    ["denied", true, /denied/],
  ] as const) {
    const held = rpc("tools/call", { name: "files.write", arguments: { path: "notes/a.md", content: "hello" } });
    const item = await pendingFor("write");
    assert.equal((item.payload as any).summary, "Write 5 bytes to notes/a.md");
    assert.match((item.payload as any).params_preview, /"path": "notes\/a.md"/);
    assert.equal((await device.verdict(device.verdictBody(item, decision))).status, 200);
    const answer = (await (await held).json()) as any;
    assert.equal(answer.result.isError, isError, decision);
    assert.match(answer.result.content[0].text, text, decision);
  }
});

test("the payload names the calling client and when the call stops waiting, and the verdict over it verifies", async () => {
  const init = await rpc("initialize", {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: " notes-agent ", version: "2.1.0" },
  });
  const session = { "mcp-session-id": init.headers.get("mcp-session-id")!, "mcp-protocol-version": "2025-06-18" };
  for (const [headers, requester] of [
    [session, "notes-agent 2.1.0"],
    [{}, "MCP client"],
  ] as const) {
    const queuedAt = tb.clock.nowMs();
    const held = rpc("tools/call", { name: "files.write", arguments: { path: "b.md", content: "x" } }, headers);
    const item = await pendingFor("write");
    const payload = item.payload as any;
    assert.equal(payload.requested_by, requester);
    assert.equal(payload.expires_at, new Date(queuedAt + 120_000).toISOString());
    assert.equal((await device.verdict(device.verdictBody(item, "denied"))).status, 200, requester);
    await held;
  }
});

test("over an event stream the answer arrives as a message event", async () => {
  const held = rpc(
    "tools/call",
    { name: "mail.send", arguments: { to: "ops@example.test", subject: "Hi" } },
    { accept: ACCEPT_BOTH },
  );
  const item = await pendingFor("send");
  await device.verdict(device.verdictBody(item, "approved"));
  const response = await held;
  assert.equal(response.headers.get("content-type"), "text/event-stream");
  const data = (await response.text()).split("\n").find((line) => line.startsWith("data: "));
  const message = JSON.parse(data!.slice(6));
  assert.equal(message.id, 1);
  assert.equal(message.result.isError, false);
});

test("a call without a verdict times out after the approval time", async () => {
  const held = rpc("tools/call", { name: "calendar.create_event", arguments: { title: "Sync", start: "10:00" } });
  await pendingFor("create_event");
  tb.clock.advance(121);
  assert.equal((await device.pending()).length, 0);
  const answer = (await (await held).json()) as any;
  assert.equal(answer.result.isError, true);
  assert.match(answer.result.content[0].text, /No verdict .* within 120 s/);
  const history = await call(tb.origin, "GET", "/v1/user/activity", { token: device.userToken });
  assert.equal(history.body.items[0].outcome, "timeout");
});

test("a caller that goes away withdraws its request", async () => {
  const abort = new AbortController();
  const held = fetch(`${tb.origin}/mcp`, {
    method: "POST",
    headers: { "content-type": "application/json", accept: "application/json" },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 7,
      method: "tools/call",
      params: { name: "files.read", arguments: { path: "x" } },
    }),
    signal: abort.signal,
  });
  const item = await pendingFor("read");
  abort.abort();
  await held.catch(() => undefined);
  for (let i = 0; i < 500 && (await device.pending()).some((p) => p.request_id === item.request_id); i++)
    await sleep(10);
  const late = await device.verdict(device.verdictBody(item, "approved"));
  assert.equal(late.status, 409);
  assert.equal(late.body.status, "cancelled");
});

test("a remembered policy answers at once", async () => {
  const remembered = await call(tb.origin, "POST", "/v1/user/policies/remember", {
    token: device.userToken,
    json: { plugin: "files", action: "read" },
  });
  assert.equal(remembered.status, 200);
  const answer = (await (await rpc("tools/call", { name: "files.read", arguments: { path: "README" } })).json()) as any;
  assert.equal(answer.result.isError, false);
  assert.match(answer.result.content[0].text, /remembered policy pol_/);
});
