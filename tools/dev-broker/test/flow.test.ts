// The whole road of a desktop device against the broker, as the app walks it.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import {
  ScriptedDevice,
  brokerPerFile,
  call,
  enrolledDevice,
  pkce,
  queue,
  signInForCode,
  tokenForm,
} from "./helpers.js";

const tb = brokerPerFile();

test("sign-in, enrollment, verdict, quiet grant and remembered policy", async () => {
  const { origin } = tb();

  // Browser sign-in with PKCE, then the code for a token.
  const { verifier, challenge } = pkce();
  const { code, state } = await signInForCode(origin, challenge);
  assert.equal(state, "st-123");
  const token = await call(origin, "POST", "/oauth/token", { form: tokenForm(code, verifier) });
  assert.equal(token.status, 200);
  assert.equal(token.body.token_type, "Bearer");
  assert.match(token.body.access_token, /^\S{20,}$/);
  const userToken: string = token.body.access_token;

  const session = await call(origin, "GET", "/v1/user/session", { token: userToken });
  assert.deepEqual(session.body, { identity_id: "idn_demo", audience: `${origin}/user`, plane: "user" });

  // Enrollment answers the seven members the app requires.
  const device = new ScriptedDevice(origin, userToken);
  const enrolled = await device.enroll("Work laptop");
  assert.equal(enrolled.status, 200, enrolled.text);
  for (const key of [
    "device_id",
    "device_token",
    "token_expires_at",
    "profile_id",
    "identity_id",
    "enrollment_assurance",
    "host_instance",
  ]) {
    assert.equal(typeof enrolled.body[key], "string", key);
    assert.notEqual(enrolled.body[key], "", key);
  }
  const devices = await call(origin, "GET", "/v1/user/devices", { token: userToken });
  assert.deepEqual(
    devices.body.items.map((d: any) => [d.device_id, d.label, d.platform]),
    [[device.deviceId, "Work laptop", "linux"]],
  );

  // A request queued by hand reaches the device and is approved.
  const queued = await queue(origin, { plugin: "files", action: "write", summary: "Write notes" });
  assert.equal(queued.status, 200);
  const [item, ...rest] = await device.pending();
  assert.equal(rest.length, 0);
  assert.equal(item!.request_id, queued.body.request_id);
  assert.deepEqual(
    [item!.payload.plugin, item!.payload.action, (item!.payload as any).summary],
    ["files", "write", "Write notes"],
  );
  // Who asks and until when: a request queued by hand waits 15 minutes.
  assert.equal((item!.payload as any).requested_by, "curl");
  assert.equal((item!.payload as any).expires_at, new Date(tb().clock.nowMs() + 15 * 60_000).toISOString());
  // The payload hash is base64url SHA-256 of the payload's canonical form (ASCII here,
  // so JSON.stringify over sorted members gives the same bytes).
  const payload = item!.payload as unknown as Record<string, string>;
  const sorted = JSON.stringify(
    Object.fromEntries(
      Object.keys(payload)
        .sort()
        .map((k) => [k, payload[k]]),
    ),
  );
  assert.equal(item!.payload_hash, createHash("sha256").update(sorted).digest("base64url"));
  const ack = await device.verdict(device.verdictBody(item!, "approved"));
  assert.equal(ack.status, 200, ack.text);
  assert.deepEqual([ack.body.request_id, ack.body.decision], [item!.request_id, "approved"]);
  assert.deepEqual(await device.pending(), []);

  // The approval arms a quiet grant; the next matching call is allowed without asking.
  const grant = await device.grant(device.grantBody("files", "write", 15, tb().clock.nowMs()));
  assert.equal(grant.status, 200, grant.text);
  const quiet = await queue(origin, { plugin: "files", action: "write" });
  assert.equal(quiet.body.status, "auto_allowed");
  assert.equal(quiet.body.grant_id, grant.body.grant_id);
  const other = await queue(origin, { plugin: "mail", action: "send" });
  assert.equal(other.body.status, "pending", "a grant covers only its own tool");

  // Remember the mail approval as a durable policy.
  const [mail] = await device.pending();
  assert.equal((await device.verdict(device.verdictBody(mail!, "approved"))).status, 200);
  const remembered = await call(origin, "POST", "/v1/user/policies/remember", {
    token: userToken,
    json: { plugin: "mail", action: "send", label: "Remembered from Desktop", source_nonce: mail!.payload.nonce },
  });
  assert.equal(remembered.status, 200, remembered.text);
  const policies = await call(origin, "GET", "/v1/user/policies", { token: userToken });
  assert.equal(policies.body.items.length, 1);
  const policy = policies.body.items[0];
  assert.deepEqual(policy.pattern, { plugin: "mail", action: "send" });
  assert.equal(policy.label, "Remembered from Desktop");
  assert.equal(policy.source_request_id, mail!.request_id);
  assert.equal(typeof policy.created_at, "number");
  assert.equal((await queue(origin, { plugin: "mail", action: "send" })).body.status, "policy_allowed");

  // Revoking the policy brings the prompt back.
  assert.equal((await call(origin, "DELETE", `/v1/user/policies/${policy.id}`, { token: userToken })).status, 200);
  assert.equal((await queue(origin, { plugin: "mail", action: "send" })).body.status, "pending");

  // Every decision is in the history, newest first, with the members the screens read.
  const activity = await call(origin, "GET", "/v1/user/activity", { token: userToken });
  assert.deepEqual(
    activity.body.items.map((a: any) => a.outcome),
    ["policy_allowed", "approved", "auto_allowed", "approved"],
  );
  for (const row of activity.body.items) {
    for (const key of [
      "request_id",
      "created_at",
      "decided_at",
      "plugin",
      "action",
      "profile_id",
      "outcome",
      "risk_class",
      "summary",
    ]) {
      assert.equal(typeof row[key], "string", key);
    }
  }

  // The development view records what was checked.
  const dump = await call(origin, "GET", "/dev/state");
  assert.deepEqual(
    dump.body.verdicts.map((v: any) => [v.decision, v.signature_valid, v.accepted]),
    [
      ["approved", true, true],
      ["approved", true, true],
    ],
  );
  assert.equal(dump.body.grants[0].calls_used, 1);
  assert.doesNotMatch(dump.text, new RegExp(device.deviceToken), "no token in the dump");
  assert.doesNotMatch(dump.text, new RegExp(userToken), "no token in the dump");
});

test("self-service answers carry what the screens read", async () => {
  const { origin } = tb();
  const device = await enrolledDevice(origin);
  const token = device.userToken;

  const me = await call(origin, "GET", "/v1/user/me", { token });
  assert.equal(me.body.primary_email, "demo@kestrovan.test");
  assert.deepEqual(me.body.auth, {
    has_password: true,
    totp_enrolled: false,
    passkey_enrolled: true,
    password_changed_at: null,
  });

  const patched = await call(origin, "PATCH", "/v1/user/me", { token, json: { display_name: "  Dana  " } });
  assert.equal(patched.body.display_name, "Dana");
  assert.equal(patched.body.identity_id, "idn_demo");

  const cleared = await call(origin, "POST", "/v1/user/me/passkey/clear", { token, json: {} });
  assert.equal(cleared.status, 200);
  assert.equal((await call(origin, "GET", "/v1/user/me", { token })).body.auth.passkey_enrolled, false);

  // Credentials make a plug-in configured and are never echoed back.
  const plugins = await call(origin, "GET", "/v1/user/plugins", { token });
  assert.deepEqual(
    plugins.body.items.map((p: any) => [p.id, p.configured]),
    [
      ["files", true],
      ["mail", false],
      ["calendar", false],
    ],
  );
  const put = await call(origin, "PUT", "/v1/user/plugins/mail/credentials", {
    token,
    json: { credentials: { smtp_user: "ops", smtp_password: "hunter2-secret" }, merge: false },
  });
  assert.equal(put.status, 200);
  assert.equal(put.body.configured, true);
  const again = await call(origin, "GET", "/v1/user/plugins", { token });
  assert.doesNotMatch(again.text, /hunter2-secret/);

  const smoke = await call(origin, "POST", `/v1/user/devices/${device.deviceId}/smoke-test`, { token, json: {} });
  assert.equal(smoke.status, 200);
  const pending = await device.pending();
  const smokeItem = pending.find((p) => p.request_id === smoke.body.request_id);
  assert.equal(smokeItem?.payload.action, "smoke_test");
  assert.equal((smokeItem?.payload as any).requested_by, "smoke test");

  const posture = await call(origin, "GET", "/v1/user/posture", { token });
  assert.equal(posture.status, 200);
  assert.ok(posture.body.items.some((d: any) => d.device_id === device.deviceId));

  const recipe = await call(origin, "GET", "/v1/user/connect/recipe", { token });
  assert.equal(recipe.body.server_name, "kestrovan");
  assert.equal(recipe.body.entry.url, `${origin}/mcp`);
  assert.deepEqual(
    recipe.body.clients.map((c: any) => c.format),
    ["json", "json", "toml"],
  );
  for (const client of recipe.body.clients) {
    assert.ok(client.config_path.startsWith("/tmp/kestrovan-dev-broker-test-clients/"), client.config_path);
    assert.doesNotMatch(client.config_path, /\.\./);
  }
});

test("the /dev page queues a request from its own form only", async () => {
  const { origin } = tb();
  const page = await call(origin, "GET", "/dev");
  assert.equal(page.status, 200);
  assert.ok(page.text.includes('action="/dev"'));
  const form = {
    plugin: "files",
    action: "delete",
    summary: "Delete old logs",
    risk_label: "Deletes files",
    params_preview: "{}",
  };
  const foreign = await call(origin, "POST", "/dev", { form });
  assert.equal(foreign.status, 403, "a post without the page's origin is refused");
  const posted = await call(origin, "POST", "/dev", { form, headers: { origin } });
  assert.equal(posted.status, 303);
  const id = new URL(posted.headers.get("location")!, origin).searchParams.get("queued");
  const dump = await call(origin, "GET", "/dev/state");
  const request = dump.body.requests.find((r: any) => r.request_id === id);
  assert.equal(request.payload.summary, "Delete old logs");
  assert.equal(request.payload.requested_by, "dev page");
  assert.equal(request.status, "pending");
});
