// A broker on a free loopback port with a hand-driven clock, and a scripted
// desktop client that does what the app does: PKCE sign-in through the form,
// token exchange, enrollment with a fresh P-256 key, signed verdicts and grants.
// The client writes its signed documents with JSON.stringify over members
// listed in byte order, independently of the broker's canonical writer.
import { createHash, generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import { after, before } from "node:test";
import {
  Broker,
  type BrokerOptions,
  DEFAULT_DEMO_PASSWORD,
  DEFAULT_ENROLL_POP_LABEL,
  DEMO_EMAIL,
} from "../src/broker.js";
import { createBrokerServer, listen } from "../src/server.js";

export class FakeClock {
  constructor(public ms = Date.UTC(2026, 0, 15, 9, 0, 0)) {}
  nowMs(): number {
    return this.ms;
  }
  advance(seconds: number): void {
    this.ms += seconds * 1000;
  }
}

export interface TestBroker {
  broker: Broker;
  origin: string;
  clock: FakeClock;
  close(): Promise<void>;
}

export async function startBroker(overrides: Partial<BrokerOptions> = {}): Promise<TestBroker> {
  const clock = new FakeClock();
  const broker = new Broker({
    clock,
    grantActivationSeconds: 0,
    approvalTimeoutSeconds: 120,
    manualRequestTtlSeconds: 900,
    enrollPopLabel: DEFAULT_ENROLL_POP_LABEL,
    connectDir: "/tmp/kestrovan-dev-broker-test-clients",
    ...overrides,
  });
  broker.ensureDemoAccount(DEFAULT_DEMO_PASSWORD, false);
  const { server } = createBrokerServer(broker, { logRequests: false });
  const port = await listen(server, 0);
  broker.setPort(port);
  return {
    broker,
    origin: broker.origin,
    clock,
    close: () =>
      new Promise((done) => {
        broker.close();
        server.close(() => done());
        server.closeAllConnections();
      }),
  };
}

/**
 * One broker shared by the tests of a file: started before the first test and
 * closed after the last. The returned function gives it to a test.
 */
export function brokerPerFile(): () => TestBroker {
  let tb: TestBroker | undefined;
  before(async () => {
    tb = await startBroker();
  });
  after(() => tb?.close());
  return () => {
    if (!tb) throw new Error("the test broker is not running");
    return tb;
  };
}

export interface Reply {
  status: number;
  body: any;
  text: string;
  headers: Headers;
}

export async function call(
  origin: string,
  method: string,
  path: string,
  options: {
    token?: string | undefined;
    json?: unknown;
    form?: Record<string, string>;
    headers?: Record<string, string>;
  } = {},
): Promise<Reply> {
  const headers: Record<string, string> = { accept: "application/json", ...options.headers };
  if (options.token) headers["authorization"] = `Bearer ${options.token}`;
  let body: string | undefined;
  if (options.json !== undefined) {
    headers["content-type"] = "application/json; charset=utf-8";
    body = JSON.stringify(options.json);
  } else if (options.form) {
    headers["content-type"] = "application/x-www-form-urlencoded";
    body = new URLSearchParams(options.form).toString();
  }
  const response = await fetch(origin + path, { method, headers, body, redirect: "manual" });
  const text = await response.text();
  let parsed: unknown = undefined;
  try {
    parsed = JSON.parse(text);
  } catch {
    // HTML pages and empty bodies stay as text.
  }
  return { status: response.status, body: parsed, text, headers: response.headers };
}

export const b64url = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64url");

export function pkce(): { verifier: string; challenge: string } {
  const verifier = b64url(randomBytes(32));
  return { verifier, challenge: b64url(createHash("sha256").update(verifier).digest()) };
}

export const REDIRECT_URI = "http://127.0.0.1:53682/oauth/callback";

export function authorizeQuery(
  origin: string,
  challenge: string,
  overrides: Record<string, string | null> = {},
): string {
  const pairs: Record<string, string | null> = {
    response_type: "code",
    client_id: "kestrovan-desktop",
    redirect_uri: REDIRECT_URI,
    code_challenge: challenge,
    code_challenge_method: "S256",
    resource: `${origin}/user`,
    scope: "openid offline_access",
    state: "st-123",
    ...overrides,
  };
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(pairs)) if (value !== null) query.append(key, value);
  return `/oauth/authorize?${query}`;
}

/** Opens the sign-in page and returns the hidden id of the started authorization. */
export async function openSignIn(origin: string, challenge: string): Promise<string> {
  const page = await call(origin, "GET", authorizeQuery(origin, challenge));
  const match = /name="authorization" value="([^"]+)"/.exec(page.text);
  if (page.status !== 200 || !match)
    throw new Error(`sign-in page not shown: ${page.status} ${page.text.slice(0, 200)}`);
  return match[1]!;
}

export async function submitSignIn(origin: string, id: string, fields: Record<string, string>): Promise<Reply> {
  return call(origin, "POST", "/oauth/authorize", {
    form: { authorization: id, action: "sign-in", ...fields },
    headers: { origin },
  });
}

/** Sign-in through the form: returns the code and state the browser would bring back. */
export async function signInForCode(
  origin: string,
  challenge: string,
  email = DEMO_EMAIL,
  password = DEFAULT_DEMO_PASSWORD,
  extra: Record<string, string> = {},
): Promise<{ code: string; state: string | null }> {
  const id = await openSignIn(origin, challenge);
  const reply = await submitSignIn(origin, id, { email, password, ...extra });
  const location = reply.headers.get("location");
  if (reply.status !== 303 || !location) throw new Error(`sign-in refused: ${reply.status}`);
  const url = new URL(location);
  return { code: url.searchParams.get("code")!, state: url.searchParams.get("state") };
}

export function tokenForm(code: string, verifier: string, redirectUri = REDIRECT_URI): Record<string, string> {
  return {
    grant_type: "authorization_code",
    code,
    redirect_uri: redirectUri,
    client_id: "kestrovan-desktop",
    code_verifier: verifier,
  };
}

export async function userToken(origin: string): Promise<string> {
  const { verifier, challenge } = pkce();
  const { code } = await signInForCode(origin, challenge);
  const reply = await call(origin, "POST", "/oauth/token", { form: tokenForm(code, verifier) });
  if (reply.status !== 200) throw new Error(`token exchange failed: ${reply.text}`);
  return reply.body.access_token;
}

export interface PendingItem {
  request_id: string;
  payload_hash: string;
  host_instance: string;
  profile_id: string;
  payload: { nonce: string; plugin: string; action: string };
}

export class ScriptedDevice {
  readonly privateKey: KeyObject;
  readonly spki: string;
  deviceId = "";
  deviceToken = "";
  profileId = "";
  hostInstance = "";

  constructor(
    readonly origin: string,
    readonly userToken: string,
  ) {
    const pair = generateKeyPairSync("ec", { namedCurve: "P-256" });
    this.privateKey = pair.privateKey;
    this.spki = b64url(pair.publicKey.export({ type: "spki", format: "der" }));
  }

  signText(text: string): string {
    return b64url(sign("sha256", Buffer.from(text, "utf8"), { key: this.privateKey, dsaEncoding: "ieee-p1363" }));
  }

  async enroll(label = "Test laptop", popLabel = DEFAULT_ENROLL_POP_LABEL): Promise<Reply> {
    const session = await call(this.origin, "GET", "/v1/user/session", { token: this.userToken });
    const identity = String(session.body.identity_id).trim();
    const reply = await call(this.origin, "POST", "/v1/user/devices/enroll", {
      token: this.userToken,
      json: {
        public_key_spki_b64: this.spki,
        pop_signature: this.signText(`${popLabel}\n${identity}\n${this.spki}`),
        device_label: label,
        platform: "linux",
        step_up: "password_totp",
        enclave_backed: false,
      },
    });
    if (reply.status === 200) {
      this.deviceId = reply.body.device_id;
      this.deviceToken = reply.body.device_token;
      this.profileId = reply.body.profile_id;
      this.hostInstance = reply.body.host_instance;
    }
    return reply;
  }

  async pending(): Promise<PendingItem[]> {
    const reply = await call(this.origin, "GET", "/v1/app/pending", { token: this.deviceToken });
    if (reply.status !== 200) throw new Error(`pending failed: ${reply.status} ${reply.text}`);
    return reply.body.items;
  }

  /** The verdict body as the app builds it; `change` edits the body after signing. */
  verdictBody(item: PendingItem, decision: "approved" | "denied", change: (body: any) => void = () => {}): any {
    const fields = {
      decided_at: "2026-01-15T09:00:00.000Z",
      decision,
      device_id: this.deviceId,
      host_instance: item.host_instance,
      nonce: item.payload.nonce,
      payload_hash: item.payload_hash,
      profile_id: item.profile_id,
      request_id: item.request_id,
      verdict_id: `vrd_${item.request_id}`,
    };
    const signed = JSON.stringify({
      decided_at: fields.decided_at,
      decision: fields.decision,
      device_id: fields.device_id,
      host_instance: fields.host_instance,
      nonce: fields.nonce,
      payload_hash: fields.payload_hash,
      profile_id: fields.profile_id,
      reason: null,
      request_id: fields.request_id,
      schema_version: 2,
      verdict_id: fields.verdict_id,
    });
    const body = { schema_version: 2, ...fields, signature: this.signText(signed), signature_alg: "ES256" };
    change(body);
    return body;
  }

  verdict(body: unknown): Promise<Reply> {
    return call(this.origin, "POST", "/v1/app/verdicts", { token: this.deviceToken, json: body });
  }

  /** A quiet grant as the app builds it, expiring `minutes` after the given clock. */
  grantBody(plugin: string, tool: string, minutes: number, nowMs: number, change: (body: any) => void = () => {}): any {
    const now = Math.floor(nowMs / 1000);
    const toolId = tool.includes(":") ? tool : `${plugin}:${tool}`;
    const document = {
      created_at: new Date(now * 1000).toISOString().replace(/\.\d{3}Z$/, ".000Z"),
      device_id: this.deviceId,
      expires_at: now + minutes * 60,
      grant_id: `grt_${this.deviceId}_${now}`,
      host_instance: this.hostInstance,
      max_calls: 10,
      profile_id: this.profileId,
      scope: { plugin, profile_id: this.profileId, target_prefix: "*" },
      tools: [toolId],
    };
    const signature = this.signText(JSON.stringify(document));
    const body = {
      ...document,
      scope: { plugin, target_prefix: "*" },
      signature,
      signature_alg: "ES256",
    };
    change(body);
    return body;
  }

  grant(body: unknown): Promise<Reply> {
    return call(this.origin, "POST", "/v1/app/grants", { token: this.deviceToken, json: body });
  }
}

/** Signs in, enrolls a fresh device and returns it. */
export async function enrolledDevice(origin: string, token?: string): Promise<ScriptedDevice> {
  const device = new ScriptedDevice(origin, token ?? (await userToken(origin)));
  const reply = await device.enroll();
  if (reply.status !== 200) throw new Error(`enroll failed: ${reply.text}`);
  return device;
}

export async function queue(origin: string, fields: Record<string, unknown> = {}): Promise<Reply> {
  return call(origin, "POST", "/dev/requests", { json: fields });
}
