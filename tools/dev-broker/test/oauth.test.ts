// What the authorization page and the token endpoint refuse.
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { test } from "node:test";
import { base32Decode } from "../src/crypto.js";
import {
  REDIRECT_URI,
  authorizeQuery,
  brokerPerFile,
  call,
  openSignIn,
  pkce,
  signInForCode,
  submitSignIn,
  tokenForm,
  userToken,
} from "./helpers.js";

const tb = brokerPerFile();

test("authorization requests: untrusted clients get a page, trusted redirects get the error", async () => {
  const { origin } = tb();
  const { challenge } = pkce();
  const cases: [string, Record<string, string | null>, string | null][] = [
    // [what, overrides, error in the redirect or null for an error page]
    ["unknown client", { client_id: "someone-else" }, null],
    ["missing redirect", { redirect_uri: null }, null],
    ["named loopback host", { redirect_uri: "http://localhost:53682/oauth/callback" }, null],
    ["https loopback", { redirect_uri: "https://127.0.0.1:53682/oauth/callback" }, null],
    ["no port", { redirect_uri: "http://127.0.0.1/oauth/callback" }, null],
    ["remote host", { redirect_uri: "http://broker.example:53682/oauth/callback" }, null],
    ["credentials trick", { redirect_uri: "http://127.0.0.1:53682@evil.example/cb" }, null],
    ["implicit flow", { response_type: "token" }, "unsupported_response_type"],
    ["plain PKCE", { code_challenge_method: "plain" }, "invalid_request"],
    ["no challenge", { code_challenge: null }, "invalid_request"],
    ["short challenge", { code_challenge: "abc" }, "invalid_request"],
    ["other resource", { resource: `${origin}/mcp` }, "invalid_target"],
    ["no resource", { resource: null }, "invalid_target"],
  ];
  for (const [what, overrides, error] of cases) {
    const reply = await call(origin, "GET", authorizeQuery(origin, challenge, overrides));
    if (error === null) {
      assert.equal(reply.status, 400, what);
      assert.equal(reply.headers.get("location"), null, what);
      assert.doesNotMatch(reply.text, /name="password"/, what);
    } else {
      assert.equal(reply.status, 303, what);
      const location = new URL(reply.headers.get("location")!);
      assert.equal(`${location.origin}${location.pathname}`, REDIRECT_URI, what);
      assert.equal(location.searchParams.get("error"), error, what);
      assert.equal(location.searchParams.get("state"), "st-123", what);
      assert.equal(location.searchParams.get("code"), null, what);
    }
  }
});

test("the sign-in form: wrong password stays on the page, Cancel reports access_denied", async () => {
  const { origin } = tb();
  const { challenge } = pkce();
  const page = await call(origin, "GET", authorizeQuery(origin, challenge));
  for (const marker of ['name="email"', 'name="password"', ">Sign in</button>", ">Cancel</button>"]) {
    assert.ok(page.text.includes(marker), marker);
  }
  const id = await openSignIn(origin, challenge);
  const wrong = await submitSignIn(origin, id, { email: "demo@kestrovan.test", password: "not-the-password" });
  assert.equal(wrong.status, 401);
  assert.equal(wrong.headers.get("location"), null);
  assert.match(wrong.text, /Wrong e-mail or password/);

  const cancel = await call(origin, "POST", "/oauth/authorize", {
    form: { authorization: id, action: "cancel" },
    headers: { origin },
  });
  assert.equal(cancel.status, 303);
  const location = new URL(cancel.headers.get("location")!);
  assert.equal(location.searchParams.get("error"), "access_denied");
  assert.equal(location.searchParams.get("state"), "st-123");
  // A cancelled sign-in cannot be finished afterwards.
  const late = await submitSignIn(origin, id, { email: "demo@kestrovan.test", password: "kestrovan-demo" });
  assert.equal(late.status, 400);
});

test("token endpoint refusals", async () => {
  const { origin } = tb();
  const fresh = async () => {
    const { verifier, challenge } = pkce();
    const { code } = await signInForCode(origin, challenge);
    return { verifier, code };
  };
  const cases: [string, (f: { verifier: string; code: string }) => Record<string, string>, string][] = [
    ["wrong verifier", (f) => tokenForm(f.code, pkce().verifier), "invalid_grant"],
    ["verifier too short", (f) => tokenForm(f.code, f.verifier.slice(0, 42)), "invalid_grant"],
    ["other redirect", (f) => tokenForm(f.code, f.verifier, "http://127.0.0.1:53683/oauth/callback"), "invalid_grant"],
    ["unknown code", (f) => tokenForm(f.code + "x", f.verifier), "invalid_grant"],
    ["other client", (f) => ({ ...tokenForm(f.code, f.verifier), client_id: "other" }), "invalid_client"],
    [
      "refresh grant",
      (f) => ({ ...tokenForm(f.code, f.verifier), grant_type: "refresh_token" }),
      "unsupported_grant_type",
    ],
  ];
  for (const [what, form, error] of cases) {
    const reply = await call(origin, "POST", "/oauth/token", { form: form(await fresh()) });
    assert.equal(reply.status, 400, what);
    assert.equal(reply.body.error, error, what);
    assert.equal(reply.body.access_token, undefined, what);
  }

  // A failed attempt uses the code up: the right verifier afterwards is refused too.
  const f = await fresh();
  await call(origin, "POST", "/oauth/token", { form: tokenForm(f.code, pkce().verifier) });
  assert.equal((await call(origin, "POST", "/oauth/token", { form: tokenForm(f.code, f.verifier) })).status, 400);

  // A code expires after 60 seconds.
  const old = await fresh();
  tb().clock.advance(61);
  const expired = await call(origin, "POST", "/oauth/token", { form: tokenForm(old.code, old.verifier) });
  assert.equal(expired.body.error, "invalid_grant");
});

test("a replayed code is refused and withdraws the token it bought", async () => {
  const { origin } = tb();
  const { verifier, challenge } = pkce();
  const { code } = await signInForCode(origin, challenge);
  const first = await call(origin, "POST", "/oauth/token", { form: tokenForm(code, verifier) });
  assert.equal(first.status, 200);
  const token = first.body.access_token;
  assert.equal((await call(origin, "GET", "/v1/user/session", { token })).status, 200);
  const replay = await call(origin, "POST", "/oauth/token", { form: tokenForm(code, verifier) });
  assert.equal(replay.status, 400);
  assert.equal(replay.body.error, "invalid_grant");
  assert.equal((await call(origin, "GET", "/v1/user/session", { token })).status, 401);
});

// Written here from RFC 6238 so the broker's own TOTP code is checked, not reused.
function totp(secretB32: string, unixSeconds: number): string {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / 30)));
  const mac = createHmac("sha1", base32Decode(secretB32)).update(counter).digest();
  const offset = mac[19]! & 15;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1e6).padStart(6, "0");
}

test("an account with TOTP needs a fresh code at sign-in; reset removes the need", async () => {
  const { origin, clock } = tb();
  const token = await userToken(origin);
  const enrolled = await call(origin, "POST", "/v1/user/me/totp/enroll", { token, json: {} });
  assert.equal(enrolled.status, 200);
  const secret: string = enrolled.body.totp_secret;
  assert.match(secret, /^[A-Z2-7]{32}$/);
  assert.ok(enrolled.body.otpauth_url.startsWith("otpauth://totp/"));
  assert.equal(new URL(enrolled.body.otpauth_url).searchParams.get("secret"), secret);
  assert.equal((await call(origin, "GET", "/v1/user/me", { token })).body.auth.totp_enrolled, true);

  const { challenge } = pkce();
  const id = await openSignIn(origin, challenge);
  const page = await call(origin, "GET", authorizeQuery(origin, challenge));
  assert.ok(page.text.includes('name="totp"'));
  const creds = { email: "demo@kestrovan.test", password: "kestrovan-demo" };
  const now = clock.nowMs() / 1000;
  const without = await submitSignIn(origin, id, creds);
  assert.equal(without.status, 401);
  const wrongCode = String((Number(totp(secret, now)) + 1) % 1e6).padStart(6, "0");
  assert.equal((await submitSignIn(origin, id, { ...creds, totp: wrongCode })).status, 401);
  const ok = await submitSignIn(origin, id, { ...creds, totp: totp(secret, now) });
  assert.equal(ok.status, 303);
  assert.ok(new URL(ok.headers.get("location")!).searchParams.get("code"));

  // The same code cannot sign in twice.
  const again = await openSignIn(origin, challenge);
  assert.equal((await submitSignIn(origin, again, { ...creds, totp: totp(secret, now) })).status, 401);
  clock.advance(30);
  assert.equal((await submitSignIn(origin, again, { ...creds, totp: totp(secret, clock.nowMs() / 1000) })).status, 303);

  assert.equal((await call(origin, "POST", "/v1/user/me/totp/reset", { token, json: {} })).status, 200);
  const plain = await openSignIn(origin, challenge);
  assert.equal((await submitSignIn(origin, plain, creds)).status, 303);
});

test("password change checks the current password", async () => {
  const { origin } = tb();
  const token = await userToken(origin);
  const change = (current: string, next: string) =>
    call(origin, "POST", "/v1/user/me/password", { token, json: { current_password: current, new_password: next } });
  assert.equal((await change("wrong-password", "a-new-password-1")).status, 403);
  assert.equal((await change("kestrovan-demo", "short")).status, 400);
  assert.equal((await change("kestrovan-demo", "a-new-password-1")).status, 200);

  const { challenge } = pkce();
  const id = await openSignIn(origin, challenge);
  assert.equal(
    (await submitSignIn(origin, id, { email: "demo@kestrovan.test", password: "kestrovan-demo" })).status,
    401,
  );
  assert.equal(
    (await submitSignIn(origin, id, { email: "demo@kestrovan.test", password: "a-new-password-1" })).status,
    303,
  );
  assert.equal((await change("a-new-password-1", "kestrovan-demo")).status, 200);
});
