// What enrollment, the verdict endpoint and the grant endpoint refuse, and the
// token rules of both planes.
import assert from "node:assert/strict";
import { generateKeyPairSync } from "node:crypto";
import { request } from "node:http";
import { test } from "node:test";
import {
  ScriptedDevice,
  b64url,
  brokerPerFile,
  call,
  enrolledDevice,
  pkce,
  queue,
  signInForCode,
  startBroker,
  tokenForm,
  userToken,
} from "./helpers.js";

const tb = brokerPerFile();

test("enrollment refuses a proof that does not bind the key to the signed-in identity", async () => {
  const { origin } = tb();
  const token = await userToken(origin);
  const device = new ScriptedDevice(origin, token);
  const p384 = b64url(
    generateKeyPairSync("ec", { namedCurve: "P-384" }).publicKey.export({ type: "spki", format: "der" }),
  );
  const proof = (label: string, identity: string, key: string) => device.signText(`${label}\n${identity}\n${key}`);
  const cases: [string, Record<string, unknown>, string][] = [
    ["other label", { pop_signature: proof("kestrovan-enroll-v2", "idn_demo", device.spki) }, "invalid_pop_signature"],
    [
      "other identity",
      { pop_signature: proof("kestrovan-enroll-v1", "idn_other", device.spki) },
      "invalid_pop_signature",
    ],
    [
      "trailing line feed",
      { pop_signature: proof("kestrovan-enroll-v1", "idn_demo", device.spki + "\n") },
      "invalid_pop_signature",
    ],
    ["padded key text", { public_key_spki_b64: device.spki + "=" }, "invalid_public_key"],
    [
      "P-384 key",
      { public_key_spki_b64: p384, pop_signature: proof("kestrovan-enroll-v1", "idn_demo", p384) },
      "invalid_public_key",
    ],
    ["no signature", { pop_signature: "" }, "invalid_request"],
  ];
  for (const [what, change, error] of cases) {
    const body = {
      public_key_spki_b64: device.spki,
      pop_signature: proof("kestrovan-enroll-v1", "idn_demo", device.spki),
      device_label: "x",
      platform: "linux",
      enclave_backed: false,
      ...change,
    };
    const reply = await call(origin, "POST", "/v1/user/devices/enroll", { token, json: body });
    assert.equal(reply.status, 400, what);
    assert.equal(reply.body.error, error, what);
  }
  assert.equal((await call(origin, "GET", "/v1/user/devices", { token })).body.items.length, 0);
  assert.equal((await device.enroll()).status, 200);
});

test("verdicts are checked against the device key and the pending request", async () => {
  const { origin } = tb();
  const device = await enrolledDevice(origin);
  const other = await enrolledDevice(origin, device.userToken);
  const { request_id } = (await queue(origin, { plugin: "files", action: "write" })).body;
  const item = (await device.pending()).find((p) => p.request_id === request_id)!;

  const flip = (text: string) => (text[0] === "A" ? "B" : "A") + text.slice(1);
  const cases: [string, unknown, number, string][] = [
    [
      "tampered signature",
      device.verdictBody(item, "approved", (b) => (b.signature = flip(b.signature))),
      400,
      "invalid_signature",
    ],
    [
      "decision changed after signing",
      device.verdictBody(item, "approved", (b) => (b.decision = "denied")),
      400,
      "invalid_signature",
    ],
    [
      "reason added after signing",
      device.verdictBody(item, "denied", (b) => (b.reason = "later")),
      400,
      "invalid_signature",
    ],
    [
      "signed by another key",
      other.verdictBody(item, "approved", (b) => (b.device_id = device.deviceId)),
      400,
      "invalid_signature",
    ],
    ["another device's id", other.verdictBody(item, "approved"), 403, "device_mismatch"],
    [
      "wrong nonce",
      device.verdictBody({ ...item, payload: { ...item.payload, nonce: "not-the-nonce" } }, "approved"),
      400,
      "nonce_mismatch",
    ],
    [
      "wrong payload hash",
      device.verdictBody({ ...item, payload_hash: "AAAA" }, "approved"),
      400,
      "payload_hash_mismatch",
    ],
    ["unknown request", device.verdictBody({ ...item, request_id: "req_unknown" }, "approved"), 404, "not_found"],
    ["schema 1", device.verdictBody(item, "approved", (b) => (b.schema_version = 1)), 400, "invalid_verdict"],
    [
      "other algorithm",
      device.verdictBody(item, "approved", (b) => (b.signature_alg = "ES384")),
      400,
      "invalid_verdict",
    ],
    ["unknown decision", device.verdictBody(item, "approved", (b) => (b.decision = "approve")), 400, "invalid_verdict"],
  ];
  for (const [what, body, status, error] of cases) {
    const reply = await device.verdict(body);
    assert.equal(reply.status, status, `${what}: ${reply.text}`);
    assert.equal(reply.body.error, error, what);
  }
  assert.ok(
    (await device.pending()).some((p) => p.request_id === request_id),
    "refusals leave the request pending",
  );

  // First verdict wins, for this device and for every other one.
  assert.equal((await device.verdict(device.verdictBody(item, "denied"))).status, 200);
  for (const [who, body] of [
    ["same device", device.verdictBody(item, "approved")],
    ["other device", other.verdictBody(item, "approved")],
  ] as const) {
    const second = await (who === "same device" ? device : other).verdict(body);
    assert.equal(second.status, 409, who);
    assert.equal(second.body.error, "already_decided", who);
  }
  const history = await call(origin, "GET", "/v1/user/activity", { token: device.userToken });
  assert.deepEqual(
    history.body.items.filter((a: any) => a.request_id === request_id).map((a: any) => a.outcome),
    ["denied"],
  );
  const dump = await call(origin, "GET", "/dev/state");
  const logged = dump.body.verdicts.filter((v: any) => v.request_id === request_id);
  assert.equal(logged.filter((v: any) => v.accepted).length, 1);
  assert.ok(logged.some((v: any) => v.error === "invalid_signature" && !v.signature_valid));
});

test("grants: signature, scope and use limits", async () => {
  const { origin, clock } = tb();
  const device = await enrolledDevice(origin);
  const cases: [string, unknown, string][] = [
    [
      "tampered plug-in",
      device.grantBody("files", "write", 15, clock.nowMs(), (b) => (b.scope.plugin = "mail")),
      "invalid_signature",
    ],
    [
      "more calls",
      device.grantBody("files", "write", 15, clock.nowMs(), (b) => (b.max_calls = 1000)),
      "invalid_signature",
    ],
    [
      "profile in posted scope",
      device.grantBody("files", "write", 15, clock.nowMs(), (b) => (b.scope.profile_id = "default")),
      "invalid_grant",
    ],
    ["already expired", device.grantBody("files", "write", 0, clock.nowMs()), "grant_expired"],
  ];
  for (const [what, body, error] of cases) {
    const reply = await device.grant(body);
    assert.equal(reply.status, 400, what);
    assert.equal(reply.body.error, error, what);
  }

  const grant = device.grantBody("calendar", "create_event", 15, clock.nowMs());
  assert.equal((await device.grant(grant)).status, 200);
  assert.equal((await device.grant(grant)).status, 409, "a grant id is accepted once");

  // Ten calls are allowed quietly, the eleventh asks again.
  const outcomes: string[] = [];
  for (let i = 0; i < 11; i++)
    outcomes.push((await queue(origin, { plugin: "calendar", action: "create_event" })).body.status);
  assert.deepEqual(outcomes, [...Array(10).fill("auto_allowed"), "pending"]);

  // Past expires_at nothing is allowed quietly any more.
  const short = device.grantBody("files", "read", 15, clock.nowMs());
  assert.equal((await device.grant(short)).status, 200);
  assert.equal((await queue(origin, { plugin: "files", action: "read" })).body.status, "auto_allowed");
  clock.advance(15 * 60);
  assert.equal((await queue(origin, { plugin: "files", action: "read" })).body.status, "pending");
});

test("a revoked device gets the re-enrollment marker and its grants stop", async () => {
  const { origin, clock } = tb();
  const device = await enrolledDevice(origin);
  assert.equal((await device.grant(device.grantBody("mail", "send", 30, clock.nowMs()))).status, 200);
  const revoke = await call(origin, "DELETE", `/v1/user/devices/${encodeURIComponent(device.deviceId)}`, {
    token: device.userToken,
  });
  assert.equal(revoke.status, 200);
  const pending = await call(origin, "GET", "/v1/app/pending", { token: device.deviceToken });
  assert.equal(pending.status, 410);
  assert.match(pending.text, /login_enrollment_required/);
  assert.equal((await queue(origin, { plugin: "mail", action: "send" })).body.status, "pending");
  const listed = await call(origin, "GET", "/v1/user/devices", { token: device.userToken });
  assert.ok(!listed.body.items.some((d: any) => d.device_id === device.deviceId));
  assert.equal(
    (await call(origin, "DELETE", `/v1/user/devices/${device.deviceId}`, { token: device.userToken })).status,
    404,
  );
});

test("each plane takes only its own token", async () => {
  const { origin } = tb();
  const device = await enrolledDevice(origin);
  const cases: [string, string, string | undefined][] = [
    ["GET", "/v1/app/pending", undefined],
    ["GET", "/v1/app/pending", "kvd_unknown"],
    ["GET", "/v1/app/pending", device.userToken],
    ["GET", "/v1/user/me", undefined],
    ["GET", "/v1/user/me", device.deviceToken],
    ["GET", "/v1/user/connect/recipe", "garbage"],
  ];
  for (const [method, path, token] of cases) {
    const reply = await call(origin, method, path, { token });
    assert.equal(reply.status, 401, `${path} with ${token === undefined ? "no token" : "a wrong token"}`);
    assert.equal(reply.body.error, "unauthorized");
  }
});

test("activation window: grants are refused with device_not_activated until it has passed", async () => {
  const own = await startBroker({ grantActivationSeconds: 300 });
  try {
    const device = await enrolledDevice(own.origin);
    const refused = await device.grant(device.grantBody("files", "write", 15, own.clock.nowMs()));
    assert.equal(refused.status, 403);
    assert.match(refused.text, /device_not_activated/);
    // Single verdicts work meanwhile.
    await queue(own.origin);
    const [item] = await device.pending();
    assert.equal((await device.verdict(device.verdictBody(item!, "approved"))).status, 200);
    own.clock.advance(300);
    assert.equal((await device.grant(device.grantBody("files", "write", 15, own.clock.nowMs()))).status, 200);
  } finally {
    await own.close();
  }
});

test("only the broker's own host and origin are served", async () => {
  const { origin } = tb();
  const port = new URL(origin).port;
  const cases: [string, string, Record<string, string>, number][] = [
    ["GET", "/dev/state", { host: `evil.example:${port}` }, 421],
    ["POST", "/dev/requests", { origin: "https://evil.example" }, 403],
    ["POST", "/mcp", { origin: "null" }, 403],
    ["GET", "/dev/state", { host: `localhost:${port}` }, 200],
  ];
  for (const [method, path, headers, status] of cases) {
    // fetch refuses to set Host; a raw request is needed for that header.
    const reply = await new Promise<number>((resolve, reject) => {
      const req = request(
        `${origin}${path}`,
        { method, headers: { "content-type": "application/json", ...headers } },
        (res) => {
          res.resume();
          resolve(res.statusCode!);
        },
      );
      req.on("error", reject);
      req.end(method === "POST" ? "{}" : undefined);
    });
    assert.equal(reply, status, `${method} ${path} ${JSON.stringify(headers)}`);
  }
});

test("accounts are kept apart: another account's device neither sees nor decides a request", async () => {
  const { origin } = tb();
  const created = await call(origin, "POST", "/dev/accounts", {
    json: { email: "second@kestrovan.test", password: "second-password", display_name: "Second" },
  });
  assert.equal(created.status, 200);
  const { verifier, challenge } = pkce();
  const { code } = await signInForCode(origin, challenge, "second@kestrovan.test", "second-password");
  const token = (await call(origin, "POST", "/oauth/token", { form: tokenForm(code, verifier) })).body.access_token;
  const stranger = await enrolledDevice(origin, token);
  const owner = await enrolledDevice(origin);

  const { request_id } = (await queue(origin, { plugin: "files", action: "delete" })).body;
  assert.ok(!(await stranger.pending()).some((p) => p.request_id === request_id));
  const item = (await owner.pending()).find((p) => p.request_id === request_id)!;
  const reply = await stranger.verdict(stranger.verdictBody({ ...item, profile_id: stranger.profileId }, "approved"));
  assert.equal(reply.status, 404);
  assert.ok((await owner.pending()).some((p) => p.request_id === request_id));
  assert.equal((await queue(origin, { email: "second@kestrovan.test" })).status, 200);
  assert.equal((await stranger.pending()).length, 1);
});
