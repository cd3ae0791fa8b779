// The device's event stream on GET /v1/app/pending, and progress notes on a
// held MCP tool call.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  type ScriptedDevice,
  type TestBroker,
  call,
  enrolledDevice,
  pkce,
  queue,
  signInForCode,
  startBroker,
  tokenForm,
} from "./helpers.js";

/** An open response read as text; `until` waits for the text so far to match. */
class StreamReader {
  text = "";
  ended = false;
  private wake: () => void = () => {};

  constructor(readonly response: Response) {
    void this.pump();
  }

  private async pump(): Promise<void> {
    const reader = this.response.body!.getReader();
    const decoder = new TextDecoder();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        this.text += decoder.decode(value, { stream: true });
        this.wake();
      }
    } catch {
      // A cancelled read ends the stream like the broker closing it.
    }
    this.ended = true;
    this.wake();
  }

  async until(what: string, test: (text: string, ended: boolean) => boolean, ms = 3000): Promise<string> {
    const deadline = Date.now() + ms;
    while (!test(this.text, this.ended)) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; got ${JSON.stringify(this.text)}`);
      await new Promise<void>((resolve) => {
        this.wake = resolve;
        setTimeout(resolve, 50);
      });
    }
    return this.text;
  }

  /** The `pending` events so far as [id, count]. */
  events(): [number, number][] {
    return [...this.text.matchAll(/id: (\d+)\nevent: pending\ndata: \{"count":(\d+)\}\n\n/g)].map((m) => [
      Number(m[1]),
      Number(m[2]),
    ]);
  }

  cancel(): Promise<void> {
    return this.response.body!.cancel().catch(() => {});
  }
}

function openStream(origin: string, token: string | undefined): Promise<Response> {
  const headers: Record<string, string> = { accept: "text/event-stream" };
  if (token) headers["authorization"] = `Bearer ${token}`;
  return fetch(`${origin}/v1/app/pending`, { headers });
}

async function withBroker(
  options: Parameters<typeof startBroker>[0],
  run: (tb: TestBroker, device: ScriptedDevice) => Promise<void>,
) {
  const tb = await startBroker(options);
  try {
    await run(tb, await enrolledDevice(tb.origin));
  } finally {
    await tb.close();
  }
}

test("the stream is primed at once and then says only that the pending set changed", async () => {
  await withBroker({ keepaliveMs: 60_000 }, async ({ origin }, device) => {
    const created = await call(origin, "POST", "/dev/accounts", {
      json: { email: "second@kestrovan.test", password: "second-password", display_name: "Second" },
    });
    assert.equal(created.status, 200);
    const response = await openStream(origin, device.deviceToken);
    assert.equal(response.status, 200);
    assert.match(response.headers.get("content-type")!, /^text\/event-stream/);
    assert.equal(response.headers.get("cache-control"), "no-store");
    const stream = new StreamReader(response);
    await stream.until("the priming event", () => stream.events().length === 1);
    assert.match(stream.text, /^retry: \d+\n/);
    assert.deepEqual(
      stream.events().map(([, count]) => count),
      [0],
    );

    // Another account's request is not this device's business.
    assert.equal((await queue(origin, { email: "second@kestrovan.test" })).status, 200);
    const { request_id, payload } = (await queue(origin, { summary: "Secret summary" })).body;
    await stream.until("the queued event", () => stream.events().length === 2);
    const item = (await device.pending()).find((p) => p.request_id === request_id)!;
    assert.equal((await device.verdict(device.verdictBody(item, "approved"))).status, 200);
    await stream.until("the decided event", () => stream.events().length === 3);
    const events = stream.events();
    assert.deepEqual(
      events.map(([, count]) => count),
      [0, 1, 0],
    );
    assert.ok(events[0]![0] < events[1]![0] && events[1]![0] < events[2]![0], "ids grow");
    for (const secret of [request_id, payload.nonce, "Secret summary", device.deviceToken]) {
      assert.ok(!stream.text.includes(secret), `the stream leaks ${secret}`);
    }
    await stream.cancel();
  });
});

test("keepalive comments, the recycle, and a revoked device's stream ending", async () => {
  await withBroker({ keepaliveMs: 40, streamRecycleMs: 400 }, async ({ origin }, device) => {
    const recycled = new StreamReader(await openStream(origin, device.deviceToken));
    await recycled.until("a keepalive comment", (text) => text.includes(": keepalive\n\n"));
    await recycled.until("the recycle", (_text, ended) => ended);

    const revoked = new StreamReader(await openStream(origin, device.deviceToken));
    await revoked.until("the priming event", () => revoked.events().length === 1);
    const revoke = await call(origin, "DELETE", `/v1/user/devices/${encodeURIComponent(device.deviceId)}`, {
      token: device.userToken,
    });
    assert.equal(revoke.status, 200);
    await revoked.until("the end after revocation", (_text, ended) => ended, 300);
    assert.equal((await openStream(origin, device.deviceToken)).status, 410);
  });
});

test("the stream takes the device token and origin rules of the list; switched off, the list answers", async () => {
  await withBroker({}, async ({ origin }, device) => {
    const { verifier, challenge } = pkce();
    const { code } = await signInForCode(origin, challenge);
    const userToken = (await call(origin, "POST", "/oauth/token", { form: tokenForm(code, verifier) })).body
      .access_token;
    const cases: [string, Record<string, string>, number][] = [
      ["no token", {}, 401],
      ["a user token", { authorization: `Bearer ${userToken}` }, 401],
      ["a foreign origin", { authorization: `Bearer ${device.deviceToken}`, origin: "https://evil.example" }, 403],
    ];
    for (const [what, headers, status] of cases) {
      const reply = await fetch(`${origin}/v1/app/pending`, { headers: { accept: "text/event-stream", ...headers } });
      assert.equal(reply.status, status, what);
      assert.match(reply.headers.get("content-type")!, /^application\/json/, what);
      await reply.text();
    }
    const plain = await call(origin, "GET", "/v1/app/pending", { token: device.deviceToken });
    assert.equal(plain.status, 200);
    assert.deepEqual(plain.body.items, []);
  });
  await withBroker({ eventStream: false }, async ({ origin }, device) => {
    const reply = await call(origin, "GET", "/v1/app/pending", {
      token: device.deviceToken,
      headers: { accept: "text/event-stream" },
    });
    assert.equal(reply.status, 200);
    assert.match(reply.headers.get("content-type")!, /^application\/json/);
    assert.deepEqual(reply.body.items, []);
  });
});

test("a held MCP call sends progress on each beat when asked for it, comments otherwise", async () => {
  await withBroker({ keepaliveMs: 40 }, async ({ origin }, device) => {
    for (const progressToken of ["tok-1", 7, undefined]) {
      const params: Record<string, unknown> = { name: "mail.send", arguments: { to: "a@b.c", subject: "s" } };
      if (progressToken !== undefined) params["_meta"] = { progressToken };
      const response = await fetch(`${origin}/mcp`, {
        method: "POST",
        headers: { "content-type": "application/json", accept: "application/json, text/event-stream" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params }),
      });
      const stream = new StreamReader(response);
      const notes = () =>
        [...stream.text.matchAll(/data: (\{.*"notifications\/progress".*\})\n\n/g)].map((m) => JSON.parse(m[1]!));
      await stream.until("three beats", (text) => text.split("\n\n").length > 4);
      const item = (await device.pending()).find((p) => p.payload.action === "send")!;
      assert.equal((await device.verdict(device.verdictBody(item, "approved"))).status, 200);
      await stream.until("the answer", (_text, ended) => ended);
      const what = String(progressToken);
      if (progressToken === undefined) {
        assert.deepEqual(notes(), [], what);
        assert.match(stream.text, /: still waiting\n\n/, what);
      } else {
        assert.ok(notes().length >= 2, what);
        assert.deepEqual(
          notes().map((n) => n.params.progressToken),
          notes().map(() => progressToken),
          what,
        );
        assert.deepEqual(
          notes().map((n) => n.params.progress),
          notes().map((_n, i) => i + 1),
          what,
        );
      }
      const last = stream.text.trimEnd().split("\n\n").at(-1)!;
      assert.match(last, /"id":1,"result"/, what);
    }
  });
});
