// The broker's behaviour, free of HTTP: accounts and sign-in, enrollment,
// approval requests with their verdicts, quiet grants and remembered policies,
// and the self-service answers. The HTTP layer (server.ts) only parses
// requests and writes what these methods return or throw.
import { randomBytes } from "node:crypto";
import { resolve } from "node:path";
import { type Json, CanonicalError, canonicalBytes } from "./canonical.js";
import {
  base32Encode,
  checkPassword,
  hashPassword,
  importP256Spki,
  matchTotp,
  randomToken,
  s256,
  safeEqual,
  sha256B64url,
  verifyEs256,
} from "./crypto.js";
import { DEMO_PLUGINS, DEMO_TOOLS } from "./demo.js";
import { ApiError, asObject, badRequest, notFound, optionalString, requireInteger, requireString } from "./errors.js";
import {
  type Account,
  type ActivityEntry,
  type ApprovalRequest,
  type BrokerState,
  type Device,
  type Grant,
  type Policy,
  type RequestSource,
  type Submission,
  type UserToken,
  emptyState,
  saveStateFile,
  trimHistories,
} from "./model.js";

export interface Clock {
  nowMs(): number;
}

export const systemClock: Clock = { nowMs: () => Date.now() };

export const CLIENT_ID = "kestrovan-desktop";
export const DEMO_EMAIL = "demo@kestrovan.test";
export const DEFAULT_DEMO_PASSWORD = "kestrovan-demo";
export const DEFAULT_ENROLL_POP_LABEL = "kestrovan-enroll-v1";
export const HOST_INSTANCE = "kestrovan-dev-1";
const DEMO_IDENTITY = "idn_demo";
const DEMO_PROFILE = "default";

const CODE_TTL_MS = 60_000;
const AUTHORIZATION_TTL_MS = 10 * 60_000;
const MAX_SIGN_IN_ATTEMPTS = 10;
const USER_TOKEN_TTL_S = 24 * 3600;
const DEVICE_TOKEN_TTL_MS = 30 * 24 * 3600_000;
const MIN_PASSWORD_LENGTH = 10;

export interface BrokerOptions {
  clock: Clock;
  /** Seconds after enrollment during which a device may not issue quiet grants. */
  grantActivationSeconds: number;
  /** How long an MCP call waits for a verdict. */
  approvalTimeoutSeconds: number;
  /** How long a request queued by hand (or a smoke test) stays pending. */
  manualRequestTtlSeconds: number;
  enrollPopLabel: string;
  connectDir: string;
  statePath?: string | undefined;
  initialState?: BrokerState | undefined;
}

export interface TokenResponse {
  access_token: string;
  token_type: string;
  expires_in: number;
  scope: string;
}

/** A sign-in started at the authorization page and not yet finished. */
interface Authorization {
  id: string;
  redirect_uri: string;
  code_challenge: string;
  resource: string;
  scope: string;
  state: string | null;
  expires_ms: number;
  attempts: number;
}

interface AuthorizationCode {
  code_sha256: string;
  identity_id: string;
  redirect_uri: string;
  code_challenge: string;
  resource: string;
  scope: string;
  expires_ms: number;
  used: boolean;
  token_sha256: string | null;
}

export type AuthorizeCheck =
  | { kind: "ok"; authorization: Authorization }
  /** The client or its redirect cannot be trusted: show an error page, never redirect. */
  | { kind: "page"; message: string }
  /** The redirect is trusted: report the problem to the client there. */
  | { kind: "redirect"; location: string };

export type SignInResult =
  | { kind: "redirect"; location: string }
  | { kind: "form"; authorization: Authorization; message: string; email: string; status: number }
  | { kind: "page"; message: string };

export interface RequestFields {
  plugin?: string | undefined;
  action?: string | undefined;
  summary?: string | undefined;
  risk_label?: string | undefined;
  risk_class?: string | undefined;
  params_preview?: string | undefined;
  target?: string | undefined;
  ttl_seconds?: number | undefined;
}

type Obj = { [key: string]: Json };

/** What a submission's log holds before its outcome is known. */
type SubmissionLog = Omit<Submission, "received_at" | "accepted" | "status" | "error">;

function stringOrNull(value: Json | undefined): string | null {
  return typeof value === "string" ? value : null;
}

function iso(ms: number): string {
  return new Date(ms).toISOString();
}

function isLoopbackRedirect(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return (
    url.protocol === "http:" &&
    url.hostname === "127.0.0.1" &&
    url.port !== "" &&
    url.username === "" &&
    url.password === "" &&
    url.hash === "" &&
    // Only what URL parsing keeps unchanged: no backslashes or other rewritten forms.
    text.startsWith(`http://127.0.0.1:${url.port}/`)
  );
}

function withQuery(base: string, pairs: [string, string | null][]): string {
  const url = new URL(base);
  for (const [key, value] of pairs) if (value !== null) url.searchParams.append(key, value);
  return url.toString();
}

/** The id under which grants list a plug-in action: the action when it already names its plug-in. */
export function toolId(plugin: string, action: string): string {
  return action.includes(":") ? action : `${plugin}:${action}`;
}

export class Broker {
  private state: BrokerState;
  private origins: string[] = [];
  private readonly authorizations = new Map<string, Authorization>();
  private readonly codes = new Map<string, AuthorizationCode>();
  private readonly waiters = new Map<string, Set<(request: ApprovalRequest) => void>>();
  private readonly timers = new Set<NodeJS.Timeout>();
  /** Checked against when the e-mail is unknown, so both refusals cost the same. */
  private readonly dummyPasswordHash = hashPassword(randomToken(""));

  constructor(readonly options: BrokerOptions) {
    this.state = options.initialState ?? emptyState();
    // Calls held by a previous run have lost their callers.
    for (const request of this.state.requests) {
      if (request.status === "pending" && request.source === "mcp") this.finish(request, "cancelled", null);
    }
  }

  // ---- Set-up ----------------------------------------------------------------

  /** The broker's origin, known once the server listens. */
  get origin(): string {
    return this.origins[0] ?? "http://127.0.0.1:0";
  }

  setPort(port: number): void {
    this.origins = [`http://127.0.0.1:${port}`, `http://localhost:${port}`];
  }

  isOwnOrigin(origin: string): boolean {
    return this.origins.includes(origin);
  }

  private now(): number {
    return this.options.clock.nowMs();
  }

  private persist(): void {
    trimHistories(this.state);
    if (this.options.statePath) saveStateFile(this.options.statePath, this.state);
  }

  /**
   * Makes sure the demo account exists. Its password is set at creation, or
   * reset when one is given explicitly; a password changed through the API
   * otherwise survives restarts. Returns whether the given password is the
   * account's current one.
   */
  ensureDemoAccount(password: string, explicit: boolean): boolean {
    let account = this.state.accounts.find((a) => a.identity_id === DEMO_IDENTITY);
    if (!account) {
      account = this.newAccount(DEMO_IDENTITY, DEMO_PROFILE, DEMO_EMAIL, "Demo User", password);
      // A passkey on record, so that clearing it can be tried.
      account.passkey_enrolled = true;
      this.state.accounts.push(account);
      this.persist();
      return true;
    }
    if (explicit) {
      account.password_hash = hashPassword(password);
      this.persist();
      return true;
    }
    return checkPassword(password, account.password_hash);
  }

  private newAccount(identity: string, profile: string, email: string, name: string | null, password: string): Account {
    return {
      identity_id: identity,
      profile_id: profile,
      primary_email: email,
      display_name: name,
      locale: "en-US",
      timezone: "UTC",
      bio: "",
      avatar_rel: "",
      approval_method: "enrolled_devices",
      password_hash: hashPassword(password),
      password_changed_at: null,
      totp_secret: null,
      totp_last_step: null,
      passkey_enrolled: false,
      plugin_credentials: {},
      created_at: iso(this.now()),
    };
  }

  /** Adds an account (development helper, loopback only). */
  createAccount(body: Obj): Obj {
    const email = requireString(body, "email", { nonEmpty: true }).trim();
    const password = requireString(body, "password");
    const name = optionalString(body, "display_name") ?? null;
    if (!/^[^\s@]+@[^\s@]+$/.test(email)) throw badRequest("invalid_request", "email is not an e-mail address");
    if (password.length < MIN_PASSWORD_LENGTH) {
      throw badRequest("weak_password", `password must have at least ${MIN_PASSWORD_LENGTH} characters`);
    }
    if (this.accountByEmail(email)) throw new ApiError(409, "account_exists", "an account with this e-mail exists");
    const suffix = randomBytes(6).toString("hex");
    const account = this.newAccount(`idn_${suffix}`, `prf_${suffix}`, email, name, password);
    this.state.accounts.push(account);
    this.persist();
    return { identity_id: account.identity_id, profile_id: account.profile_id, primary_email: email };
  }

  private accountByEmail(email: string): Account | undefined {
    const wanted = email.trim().toLowerCase();
    return this.state.accounts.find((a) => a.primary_email.toLowerCase() === wanted);
  }

  accountByEmailOrThrow(email: string): Account {
    const account = this.accountByEmail(email);
    if (!account) throw notFound(`account ${email}`);
    return account;
  }

  accountById(identity: string): Account | undefined {
    return this.state.accounts.find((a) => a.identity_id === identity);
  }

  defaultAccount(): Account {
    const account = this.accountById(DEMO_IDENTITY) ?? this.state.accounts[0];
    if (!account) throw new ApiError(500, "no_account", "the broker has no account");
    return account;
  }

  accountHasTotp(email: string): boolean {
    return this.accountByEmail(email)?.totp_secret != null;
  }

  anyAccountHasTotp(): boolean {
    return this.state.accounts.some((a) => a.totp_secret !== null);
  }

  // ---- OAuth: authorization page --------------------------------------------

  /** Checks an authorization request and remembers it for the sign-in form. */
  checkAuthorize(query: URLSearchParams): AuthorizeCheck {
    const one = (key: string): string | null => {
      const values = query.getAll(key);
      return values.length === 1 ? values[0]! : null;
    };
    const clientId = one("client_id");
    const redirectUri = one("redirect_uri");
    if (clientId !== CLIENT_ID) return { kind: "page", message: "Unknown or missing client_id." };
    if (redirectUri === null || !isLoopbackRedirect(redirectUri)) {
      return { kind: "page", message: "redirect_uri must be a loopback address http://127.0.0.1:PORT/…" };
    }
    const state = one("state");
    const fail = (error: string, description: string): AuthorizeCheck => ({
      kind: "redirect",
      location: withQuery(redirectUri, [
        ["error", error],
        ["error_description", description],
        ["state", state],
      ]),
    });
    if (one("response_type") !== "code") return fail("unsupported_response_type", "response_type must be code");
    const challenge = one("code_challenge");
    if (one("code_challenge_method") !== "S256") return fail("invalid_request", "code_challenge_method must be S256");
    if (challenge === null || !/^[A-Za-z0-9_-]{43}$/.test(challenge)) {
      return fail("invalid_request", "code_challenge must be an S256 challenge");
    }
    const resource = one("resource");
    if (resource === null || !this.origins.some((origin) => resource === `${origin}/user`)) {
      return fail("invalid_target", `resource must be ${this.origin}/user`);
    }
    const authorization: Authorization = {
      id: randomToken("", 24),
      redirect_uri: redirectUri,
      code_challenge: challenge,
      resource,
      scope: one("scope") ?? "",
      state,
      expires_ms: this.now() + AUTHORIZATION_TTL_MS,
      attempts: 0,
    };
    this.dropExpiredAuthorizations();
    this.authorizations.set(authorization.id, authorization);
    return { kind: "ok", authorization };
  }

  private dropExpiredAuthorizations(): void {
    const now = this.now();
    for (const [id, authorization] of this.authorizations) {
      if (authorization.expires_ms <= now) this.authorizations.delete(id);
    }
    for (const [key, code] of this.codes) {
      // Used codes are kept a while longer so that a replay can still be recognised.
      if (code.expires_ms + AUTHORIZATION_TTL_MS <= now) this.codes.delete(key);
    }
  }

  private liveAuthorization(id: string): Authorization | undefined {
    const authorization = this.authorizations.get(id);
    if (!authorization || authorization.expires_ms <= this.now()) return undefined;
    return authorization;
  }

  /** The sign-in form was submitted with Cancel. */
  cancelSignIn(id: string): SignInResult {
    const authorization = this.liveAuthorization(id);
    if (!authorization)
      return { kind: "page", message: "This sign-in has expired. Start again from Kestrovan Desktop." };
    this.authorizations.delete(id);
    return {
      kind: "redirect",
      location: withQuery(authorization.redirect_uri, [
        ["error", "access_denied"],
        ["error_description", "User cancelled"],
        ["state", authorization.state],
      ]),
    };
  }

  /** The sign-in form was submitted with Sign in. */
  signIn(id: string, email: string, password: string, totp: string): SignInResult {
    const authorization = this.liveAuthorization(id);
    if (!authorization)
      return { kind: "page", message: "This sign-in has expired. Start again from Kestrovan Desktop." };
    authorization.attempts += 1;
    if (authorization.attempts > MAX_SIGN_IN_ATTEMPTS) {
      this.authorizations.delete(id);
      return { kind: "page", message: "Too many attempts. Start the sign-in again from Kestrovan Desktop." };
    }
    const form = (message: string, status: number): SignInResult => ({
      kind: "form",
      authorization,
      message,
      email,
      status,
    });
    const account = this.accountByEmail(email);
    const passwordOk = checkPassword(password, account?.password_hash ?? this.dummyPasswordHash);
    if (!account || !passwordOk) return form("Wrong e-mail or password.", 401);
    if (account.totp_secret !== null) {
      const code = totp.replace(/\s/g, "");
      if (code === "") return form("Enter the 6-digit code from your authenticator app.", 401);
      const step = matchTotp(account.totp_secret, code, Math.floor(this.now() / 1000));
      if (step === undefined || (account.totp_last_step !== null && step <= account.totp_last_step)) {
        return form("Wrong or already used two-factor code.", 401);
      }
      account.totp_last_step = step;
      this.persist();
    }
    this.authorizations.delete(id);
    const code = randomToken("", 32);
    this.codes.set(sha256B64url(code), {
      code_sha256: sha256B64url(code),
      identity_id: account.identity_id,
      redirect_uri: authorization.redirect_uri,
      code_challenge: authorization.code_challenge,
      resource: authorization.resource,
      scope: authorization.scope,
      expires_ms: this.now() + CODE_TTL_MS,
      used: false,
      token_sha256: null,
    });
    return {
      kind: "redirect",
      location: withQuery(authorization.redirect_uri, [
        ["code", code],
        ["state", authorization.state],
      ]),
    };
  }

  // ---- OAuth: token endpoint ---------------------------------------------------

  /** Exchanges an authorization code for a user-plane token; refusals are 400 with an OAuth error code. */
  exchangeCode(form: URLSearchParams): TokenResponse {
    const oauthError = (code: string, description: string) =>
      new ApiError(400, code, description, { error_description: description });
    const one = (key: string): string => {
      const values = form.getAll(key);
      if (values.length !== 1) throw oauthError("invalid_request", `${key} must be given exactly once`);
      return values[0]!;
    };
    if (one("grant_type") !== "authorization_code") {
      throw oauthError("unsupported_grant_type", "grant_type must be authorization_code");
    }
    if (one("client_id") !== CLIENT_ID) throw oauthError("invalid_client", "unknown client_id");
    const code = one("code");
    const redirectUri = one("redirect_uri");
    const verifier = one("code_verifier");
    this.dropExpiredAuthorizations();
    const record = this.codes.get(sha256B64url(code));
    if (!record) throw oauthError("invalid_grant", "unknown or expired authorization code");
    if (record.used) {
      // A code presented twice may have been stolen: withdraw what it bought.
      const token = this.state.user_tokens.find((t) => t.token_sha256 === record.token_sha256);
      if (token && !token.revoked) {
        token.revoked = true;
        this.persist();
      }
      throw oauthError("invalid_grant", "authorization code was already used");
    }
    // Any redemption attempt uses the code up, so a verifier cannot be guessed over several tries.
    record.used = true;
    if (record.expires_ms <= this.now()) throw oauthError("invalid_grant", "authorization code expired");
    if (redirectUri !== record.redirect_uri) throw oauthError("invalid_grant", "redirect_uri does not match");
    if (!/^[A-Za-z0-9._~-]{43,128}$/.test(verifier) || !safeEqual(s256(verifier), record.code_challenge)) {
      throw oauthError("invalid_grant", "code_verifier does not match the code challenge");
    }
    const accessToken = randomToken("kvu_");
    const token: UserToken = {
      token_sha256: sha256B64url(accessToken),
      identity_id: record.identity_id,
      audience: record.resource,
      scope: record.scope,
      expires_ms: this.now() + USER_TOKEN_TTL_S * 1000,
      code_sha256: record.code_sha256,
      revoked: false,
    };
    record.token_sha256 = token.token_sha256;
    this.state.user_tokens = this.state.user_tokens.filter((t) => t.expires_ms > this.now() && !t.revoked);
    this.state.user_tokens.push(token);
    this.persist();
    return { access_token: accessToken, token_type: "Bearer", expires_in: USER_TOKEN_TTL_S, scope: record.scope };
  }

  // ---- Bearer tokens -----------------------------------------------------------

  userForToken(token: string | undefined): { account: Account; token: UserToken } {
    const unauthorized = new ApiError(401, "unauthorized", "missing, unknown or expired user token");
    if (!token) throw unauthorized;
    const hash = sha256B64url(token);
    const record = this.state.user_tokens.find((t) => t.token_sha256 === hash);
    if (!record || record.revoked || record.expires_ms <= this.now()) throw unauthorized;
    const account = this.accountById(record.identity_id);
    if (!account) throw unauthorized;
    return { account, token: record };
  }

  deviceForToken(token: string | undefined): Device {
    const unauthorized = new ApiError(401, "unauthorized", "missing, unknown or expired device token");
    if (!token) throw unauthorized;
    const hash = sha256B64url(token);
    const device = this.state.devices.find((d) => d.token_sha256 === hash);
    if (!device) throw unauthorized;
    if (device.revoked_at !== null) {
      throw new ApiError(410, "login_enrollment_required", "this device was revoked; sign in and enroll again");
    }
    if (device.token_expires_ms <= this.now()) throw unauthorized;
    device.last_seen_at = iso(this.now());
    return device;
  }

  // ---- User plane: session, profile, security --------------------------------

  session(account: Account, token: UserToken): Obj {
    return { identity_id: account.identity_id, audience: token.audience, plane: "user" };
  }

  me(account: Account): Obj {
    return {
      identity_id: account.identity_id,
      display_name: account.display_name,
      primary_email: account.primary_email,
      avatar_rel: account.avatar_rel,
      locale: account.locale,
      timezone: account.timezone,
      profile_id: account.profile_id,
      approval_method: account.approval_method,
      bio: account.bio,
      auth: {
        has_password: true,
        totp_enrolled: account.totp_secret !== null,
        passkey_enrolled: account.passkey_enrolled,
        password_changed_at: account.password_changed_at,
      },
    };
  }

  patchMe(account: Account, body: Obj): Obj {
    const known = ["display_name", "primary_email", "locale", "timezone", "bio", "avatar_b64"];
    for (const key of Object.keys(body)) {
      if (!known.includes(key)) throw badRequest("invalid_request", `unknown member ${key}`);
    }
    const name = optionalString(body, "display_name");
    const email = optionalString(body, "primary_email");
    const locale = optionalString(body, "locale");
    const timezone = optionalString(body, "timezone");
    const bio = optionalString(body, "bio");
    if (optionalString(body, "avatar_b64") !== undefined) {
      throw badRequest("unsupported", "the development broker does not store avatars");
    }
    if (name !== undefined && name.trim().length > 200) throw badRequest("invalid_request", "display_name is too long");
    if (email !== undefined) {
      const trimmed = email.trim();
      if (!/^[^\s@]+@[^\s@]+$/.test(trimmed))
        throw badRequest("invalid_request", "primary_email is not an e-mail address");
      const other = this.accountByEmail(trimmed);
      if (other && other !== account) throw new ApiError(409, "email_taken", "another account uses this e-mail");
    }
    if (timezone !== undefined && timezone.trim() !== "") {
      try {
        new Intl.DateTimeFormat("en-US", { timeZone: timezone.trim() });
      } catch {
        throw badRequest("invalid_request", "timezone is not a known time zone");
      }
    }
    if (name !== undefined) account.display_name = name.trim() === "" ? null : name.trim();
    if (email !== undefined) account.primary_email = email.trim();
    if (locale !== undefined) account.locale = locale.trim();
    if (timezone !== undefined) account.timezone = timezone.trim();
    if (bio !== undefined) account.bio = bio;
    this.persist();
    return this.me(account);
  }

  changePassword(account: Account, body: Obj): Obj {
    const current = requireString(body, "current_password");
    const next = requireString(body, "new_password");
    if (!checkPassword(current, account.password_hash)) {
      throw new ApiError(403, "invalid_current_password", "the current password is wrong");
    }
    if (next.length < MIN_PASSWORD_LENGTH) {
      throw badRequest("weak_password", `the new password needs at least ${MIN_PASSWORD_LENGTH} characters`);
    }
    account.password_hash = hashPassword(next);
    account.password_changed_at = iso(this.now());
    this.persist();
    return { status: "password_changed", password_changed_at: account.password_changed_at };
  }

  enrollTotp(account: Account): Obj {
    const secret = base32Encode(randomBytes(20));
    account.totp_secret = secret;
    account.totp_last_step = null;
    this.persist();
    const issuer = "Kestrovan Dev";
    const label = encodeURIComponent(`${issuer}:${account.primary_email}`);
    const otpauth =
      `otpauth://totp/${label}?secret=${secret}&issuer=${encodeURIComponent(issuer)}` +
      "&algorithm=SHA1&digits=6&period=30";
    return { status: "totp_enrolled", totp_secret: secret, otpauth_url: otpauth, totp_enrolled: true };
  }

  resetTotp(account: Account): Obj {
    account.totp_secret = null;
    account.totp_last_step = null;
    this.persist();
    return { status: "totp_reset", totp_enrolled: false };
  }

  clearPasskey(account: Account): Obj {
    account.passkey_enrolled = false;
    this.persist();
    return { status: "passkey_cleared", passkey_enrolled: false };
  }

  // ---- Enrollment ----------------------------------------------------------------

  /** The message a device signs to prove it holds the key it enrolls. */
  enrollProofMessage(identity: string, publicKeyText: string): Buffer {
    return Buffer.from(`${this.options.enrollPopLabel}\n${identity.trim()}\n${publicKeyText}`, "utf8");
  }

  enroll(account: Account, body: Obj): Obj {
    const spkiText = requireString(body, "public_key_spki_b64", { nonEmpty: true });
    const signature = requireString(body, "pop_signature", { nonEmpty: true });
    const label = optionalString(body, "device_label") ?? "";
    const platform = optionalString(body, "platform") ?? "";
    const stepUp = optionalString(body, "step_up") ?? null;
    const enclave = body["enclave_backed"];
    if (enclave !== undefined && typeof enclave !== "boolean") {
      throw badRequest("invalid_request", "enclave_backed must be a boolean");
    }
    if (label.length > 200) throw badRequest("invalid_request", "device_label is too long");
    const key = importP256Spki(spkiText);
    if (typeof key === "string") throw badRequest("invalid_public_key", key);
    if (!verifyEs256(key, this.enrollProofMessage(account.identity_id, spkiText), signature)) {
      throw badRequest("invalid_pop_signature", "the proof-of-possession signature does not verify");
    }
    const now = this.now();
    const deviceToken = randomToken("kvd_");
    const totp = account.totp_secret !== null;
    const device: Device = {
      device_id: randomToken("dev_", 12),
      identity_id: account.identity_id,
      profile_id: account.profile_id,
      label,
      platform,
      step_up: stepUp,
      enclave_backed: enclave === true,
      public_key_spki_b64: spkiText,
      token_sha256: sha256B64url(deviceToken),
      token_expires_at: iso(now + DEVICE_TOKEN_TTL_MS),
      token_expires_ms: now + DEVICE_TOKEN_TTL_MS,
      created_at: iso(now),
      enrolled_ms: now,
      enrollment_assurance: `${enclave === true ? "hardware" : "software"}_key_${totp ? "password_totp" : "password"}`,
      last_seen_at: null,
      revoked_at: null,
    };
    this.state.devices.push(device);
    this.persist();
    return {
      device_id: device.device_id,
      device_token: deviceToken,
      token_expires_at: device.token_expires_at,
      profile_id: device.profile_id,
      identity_id: account.identity_id,
      enrollment_assurance: device.enrollment_assurance,
      host_instance: HOST_INSTANCE,
    };
  }

  // ---- Devices, posture, plug-ins ----------------------------------------------

  private activeDevices(account: Account): Device[] {
    return this.state.devices.filter((d) => d.identity_id === account.identity_id && d.revoked_at === null);
  }

  private deviceView(device: Device): Obj {
    return {
      device_id: device.device_id,
      label: device.label,
      platform: device.platform,
      created_at: device.created_at,
      enrollment_assurance: device.enrollment_assurance,
      enclave_backed: device.enclave_backed,
      status: "active",
      last_seen_at: device.last_seen_at,
      token_expires_at: device.token_expires_at,
    };
  }

  devices(account: Account): Obj {
    return { items: this.activeDevices(account).map((d) => this.deviceView(d)) };
  }

  private ownDevice(account: Account, id: string): Device {
    const device = this.activeDevices(account).find((d) => d.device_id === id);
    if (!device) throw notFound(`device ${id}`);
    return device;
  }

  revokeDevice(account: Account, id: string): Obj {
    const device = this.ownDevice(account, id);
    device.revoked_at = iso(this.now());
    this.persist();
    return { device_id: device.device_id, status: "revoked", revoked_at: device.revoked_at };
  }

  smokeTest(account: Account, id: string): Obj {
    const device = this.ownDevice(account, id);
    const name = device.label || device.platform || "device";
    const { request } = this.queueRequest(
      account,
      {
        plugin: "kestrovan",
        action: "smoke_test",
        summary: `Smoke test for ${name}`,
        risk_label: "Test",
        risk_class: "test",
        params_preview: JSON.stringify({ device_id: device.device_id }, null, 2),
      },
      "smoke_test",
    );
    return { request_id: request.request_id, status: "queued", device_id: device.device_id };
  }

  posture(account: Account): Obj {
    const devices = this.activeDevices(account);
    const totp = account.totp_secret !== null;
    const checks: Obj[] = [
      {
        id: "approver_enrolled",
        status: devices.length > 0 ? "pass" : "fail",
        detail: `${devices.length} active device(s)`,
      },
      {
        id: "second_factor",
        status: totp ? "pass" : "warn",
        detail: totp ? "TOTP enrolled" : "no TOTP on the account",
      },
      {
        id: "hardware_keys",
        status: devices.every((d) => d.enclave_backed) ? "pass" : "warn",
        detail: "device keys held in software are accepted for development",
      },
    ];
    return {
      identity_id: account.identity_id,
      profile_id: account.profile_id,
      evaluated_at: iso(this.now()),
      overall: checks.some((c) => c["status"] === "fail")
        ? "fail"
        : checks.some((c) => c["status"] === "warn")
          ? "warn"
          : "pass",
      checks,
      items: devices.map((d) => ({
        device_id: d.device_id,
        label: d.label,
        platform: d.platform,
        enclave_backed: d.enclave_backed,
        enrollment_assurance: d.enrollment_assurance,
        last_seen_at: d.last_seen_at,
      })),
    };
  }

  private pluginView(account: Account, plugin: (typeof DEMO_PLUGINS)[number]): Obj {
    const stored = account.plugin_credentials[plugin.id] ?? {};
    const keys = Object.keys(stored).sort();
    return {
      id: plugin.id,
      name: plugin.name,
      description: plugin.description,
      configured: plugin.credential_fields.every((field) => keys.includes(field)),
      credential_fields: plugin.credential_fields,
      credential_keys: keys,
      tools: DEMO_TOOLS.filter((t) => t.plugin === plugin.id).map((t) => t.name),
    };
  }

  plugins(account: Account): Obj {
    return { items: DEMO_PLUGINS.map((p) => this.pluginView(account, p)) };
  }

  putCredentials(account: Account, pluginId: string, body: Obj): Obj {
    const plugin = DEMO_PLUGINS.find((p) => p.id === pluginId);
    if (!plugin) throw notFound(`plug-in ${pluginId}`);
    const credentials = asObject(body["credentials"], "credentials");
    if (Object.keys(credentials).length === 0) throw badRequest("invalid_request", "credentials must not be empty");
    if (typeof body["merge"] !== "boolean") throw badRequest("invalid_request", "merge must be a boolean");
    const saved = body["merge"] ? { ...(account.plugin_credentials[plugin.id] ?? {}) } : {};
    const setAt = iso(this.now());
    for (const name of Object.keys(credentials)) saved[name] = { set_at: setAt };
    account.plugin_credentials[plugin.id] = saved;
    this.persist();
    return { plugin_id: plugin.id, status: "saved", ...this.pluginView(account, plugin) };
  }

  activity(account: Account): Obj {
    const items = this.state.activity
      .filter((entry) => entry.identity_id === account.identity_id)
      .reverse()
      .map(({ identity_id: _omitted, ...entry }) => entry as unknown as Obj);
    return { items };
  }

  // ---- Policies ----------------------------------------------------------------

  private policyView({ identity_id: _omitted, ...policy }: Policy): Obj {
    return policy as unknown as Obj;
  }

  policies(account: Account): Obj {
    return {
      items: this.state.policies.filter((p) => p.identity_id === account.identity_id).map((p) => this.policyView(p)),
    };
  }

  revokePolicy(account: Account, id: string): Obj {
    const index = this.state.policies.findIndex((p) => p.identity_id === account.identity_id && p.id === id);
    if (index < 0) throw notFound(`policy ${id}`);
    this.state.policies.splice(index, 1);
    this.persist();
    return { id, status: "revoked" };
  }

  remember(account: Account, body: Obj): Obj {
    const plugin = requireString(body, "plugin", { nonEmpty: true }).trim();
    const action = requireString(body, "action", { nonEmpty: true }).trim();
    const label = optionalString(body, "label")?.trim() || `${plugin} · ${action}`;
    const nonce = optionalString(body, "source_nonce")?.trim() || null;
    const existing = this.state.policies.find(
      (p) => p.identity_id === account.identity_id && p.pattern.plugin === plugin && p.pattern.action === action,
    );
    if (existing) {
      existing.enabled = true;
      this.persist();
      return { ...this.policyView(existing), status: "already_remembered" };
    }
    const source = nonce
      ? this.state.requests.find((r) => r.identity_id === account.identity_id && r.payload["nonce"] === nonce)
      : undefined;
    const policy: Policy = {
      id: randomToken("pol_", 9),
      identity_id: account.identity_id,
      label,
      pattern: { plugin, action },
      profile_id: account.profile_id,
      created_at: Math.floor(this.now() / 1000),
      enabled: true,
      source_nonce: nonce,
      source_request_id: source?.request_id ?? null,
    };
    this.state.policies.push(policy);
    this.persist();
    return { ...this.policyView(policy), status: "remembered" };
  }

  // ---- Connect recipe ------------------------------------------------------------

  connectRecipe(account: Account): Obj {
    const dir = resolve(this.options.connectDir);
    const target = (id: string, label: string, path: string, mergeKey: string, format: string): Obj => ({
      id,
      label,
      config_path: resolve(dir, path),
      merge_key: mergeKey,
      server_name: "kestrovan",
      format,
    });
    return {
      profile_id: account.profile_id,
      server_name: "kestrovan",
      entry: { type: "http", url: `${this.origin}/mcp` },
      clients: [
        target("demo-desktop", "Demo desktop assistant", "demo-desktop/mcp.json", "mcpServers", "json"),
        target("demo-editor", "Demo code editor", "demo-editor/settings.json", "servers", "json"),
        target("demo-cli", "Demo terminal agent", "demo-cli/config.toml", "mcp_servers", "toml"),
      ],
      note: `Development recipe: every target lives under ${dir}, so no real client configuration is touched.`,
    };
  }

  // ---- Approval requests -----------------------------------------------------------

  /**
   * Queues an approval request, unless a remembered policy or a live quiet
   * grant already allows it. Smoke tests always wait for a device.
   */
  queueRequest(account: Account, fields: RequestFields, source: RequestSource): { request: ApprovalRequest } {
    this.sweep();
    const now = this.now();
    const plugin = fields.plugin?.trim() || "files";
    const action =
      fields.action?.trim() || DEMO_TOOLS.find((t) => t.plugin === plugin && t.action !== "read")?.action || "write";
    // Defaults follow the matching demo tool, so a bare request still looks like a real call.
    const tool = DEMO_TOOLS.find((t) => t.plugin === plugin && t.action === action);
    const example: Obj = { path: "notes/todo.md", content: "Buy milk" };
    const payload: Obj = {
      nonce: randomToken("", 18),
      plugin,
      action,
      summary: fields.summary ?? (tool && plugin === "files" ? tool.summary(example) : `${plugin}.${action} requested`),
      risk_label: fields.risk_label ?? tool?.risk_label ?? "Needs approval",
      risk_class: fields.risk_class ?? tool?.risk_class ?? "write",
      params_preview: fields.params_preview ?? (plugin === "files" ? JSON.stringify(example, null, 2) : "{}"),
    };
    let hash: string;
    try {
      hash = sha256B64url(canonicalBytes(payload));
    } catch (error) {
      throw badRequest("invalid_request", (error as CanonicalError).message);
    }
    const ttlSeconds =
      fields.ttl_seconds ??
      (source === "mcp" ? this.options.approvalTimeoutSeconds : this.options.manualRequestTtlSeconds);
    const request: ApprovalRequest = {
      request_id: randomToken("req_", 12),
      identity_id: account.identity_id,
      profile_id: account.profile_id,
      payload,
      payload_hash: hash,
      source,
      target: fields.target ?? "",
      created_at: iso(now),
      created_ms: now,
      expires_ms: now + ttlSeconds * 1000,
      status: "pending",
      decided_at: null,
      decided_by_device: null,
      verdict_id: null,
      grant_id: null,
      policy_id: null,
    };
    this.state.requests.push(request);
    if (source !== "smoke_test") {
      const policy = this.matchingPolicy(account, plugin, action);
      const grant = policy ? undefined : this.matchingGrant(account, plugin, action, request.target);
      if (policy) {
        request.policy_id = policy.id;
        this.finish(request, "policy_allowed", null);
        return { request };
      }
      if (grant) {
        grant.calls_used += 1;
        request.grant_id = grant.grant_id;
        this.finish(request, "auto_allowed", grant.device_id);
        return { request };
      }
    }
    this.persist();
    const timer = setTimeout(
      () => {
        this.timers.delete(timer);
        this.sweep();
      },
      ttlSeconds * 1000 + 50,
    );
    timer.unref();
    this.timers.add(timer);
    return { request };
  }

  private matchingPolicy(account: Account, plugin: string, action: string): Policy | undefined {
    return this.state.policies.find(
      (p) =>
        p.identity_id === account.identity_id &&
        p.enabled &&
        p.pattern.plugin === plugin &&
        p.pattern.action === action,
    );
  }

  private matchingGrant(account: Account, plugin: string, action: string, target: string): Grant | undefined {
    const nowSeconds = this.now() / 1000;
    const id = toolId(plugin, action);
    return this.state.grants.find((g) => {
      const device = this.state.devices.find((d) => d.device_id === g.device_id);
      return (
        g.identity_id === account.identity_id &&
        device !== undefined &&
        device.revoked_at === null &&
        nowSeconds < g.expires_at &&
        g.calls_used < g.max_calls &&
        g.plugin === plugin &&
        g.tools.includes(id) &&
        (g.target_prefix === "*" || target.startsWith(g.target_prefix))
      );
    });
  }

  /** Ends requests that waited past their time. */
  sweep(): void {
    const now = this.now();
    for (const request of this.state.requests) {
      if (request.status === "pending" && request.expires_ms <= now) this.finish(request, "timeout", null);
    }
  }

  /** The caller of a held request went away before a verdict. */
  cancelRequest(requestId: string): void {
    const request = this.state.requests.find((r) => r.request_id === requestId);
    if (request && request.status === "pending") this.finish(request, "cancelled", null);
  }

  request(requestId: string): ApprovalRequest | undefined {
    return this.state.requests.find((r) => r.request_id === requestId);
  }

  /** Calls back once the request is decided (at once when it already is); returns an unsubscribe function. */
  onDecided(requestId: string, callback: (request: ApprovalRequest) => void): () => void {
    const request = this.request(requestId);
    if (request && request.status !== "pending") {
      callback(request);
      return () => {};
    }
    let set = this.waiters.get(requestId);
    if (!set) this.waiters.set(requestId, (set = new Set()));
    set.add(callback);
    return () => set!.delete(callback);
  }

  private finish(request: ApprovalRequest, status: ApprovalRequest["status"], deviceId: string | null): void {
    request.status = status;
    request.decided_at = iso(this.now());
    request.decided_by_device = deviceId;
    const payload = request.payload;
    const text = (key: string) => (typeof payload[key] === "string" ? (payload[key] as string) : "");
    const entry: ActivityEntry = {
      identity_id: request.identity_id,
      request_id: request.request_id,
      created_at: request.created_at,
      decided_at: request.decided_at,
      plugin: text("plugin"),
      action: text("action"),
      profile_id: request.profile_id,
      outcome: status,
      risk_class: text("risk_class"),
      risk_label: text("risk_label"),
      summary: text("summary"),
      params_preview: text("params_preview"),
      source: request.source,
      device_id: deviceId,
      grant_id: request.grant_id,
      policy_id: request.policy_id,
    };
    this.state.activity.push(entry);
    this.persist();
    const set = this.waiters.get(request.request_id);
    this.waiters.delete(request.request_id);
    for (const callback of set ?? []) callback(request);
  }

  // ---- Device plane --------------------------------------------------------------

  pending(device: Device): Obj {
    this.sweep();
    const items = this.state.requests
      .filter((r) => r.identity_id === device.identity_id && r.status === "pending")
      .map((r) => ({
        request_id: r.request_id,
        payload_hash: r.payload_hash,
        host_instance: HOST_INSTANCE,
        profile_id: r.profile_id,
        payload: r.payload,
        created_at: r.created_at,
        expires_at: iso(r.expires_ms),
      }));
    return { items, server_time: iso(this.now()) };
  }

  private record(submission: Omit<Submission, "received_at">): void {
    this.state.submissions.push({ received_at: iso(this.now()), ...submission });
    this.persist();
  }

  /** The document a verdict's signature covers, rebuilt from the body the device sent. */
  static verdictDocument(body: Obj): Obj {
    return {
      decided_at: body["decided_at"]!,
      decision: body["decision"]!,
      device_id: body["device_id"]!,
      host_instance: body["host_instance"]!,
      nonce: body["nonce"]!,
      payload_hash: body["payload_hash"]!,
      profile_id: body["profile_id"]!,
      reason: body["reason"] ?? null,
      request_id: body["request_id"]!,
      schema_version: 2,
      verdict_id: body["verdict_id"]!,
    };
  }

  /**
   * Runs the checks of one signed submission and records it, accepted or refused with
   * the error's status and code; `check` first copies the body's identifying members
   * into the log so a refusal still names what it refused.
   */
  private submit(
    kind: Submission["kind"],
    device: Device,
    raw: Json,
    check: (body: Obj, log: SubmissionLog) => Obj,
  ): Obj {
    const log: SubmissionLog = {
      kind,
      device_id: device.device_id,
      request_id: null,
      verdict_id: null,
      grant_id: null,
      decision: null,
      signature_valid: false,
    };
    try {
      const answer = check(asObject(raw, kind), log);
      this.record({ ...log, accepted: true, status: 200, error: null });
      return answer;
    } catch (error) {
      if (error instanceof ApiError) this.record({ ...log, accepted: false, status: error.status, error: error.code });
      throw error;
    }
  }

  verdict(device: Device, raw: Json): Obj {
    this.sweep();
    return this.submit("verdict", device, raw, (body, log) => {
      log.request_id = stringOrNull(body["request_id"]);
      log.verdict_id = stringOrNull(body["verdict_id"]);
      log.decision = stringOrNull(body["decision"]);
      return this.checkVerdict(device, body, log);
    });
  }

  private checkVerdict(device: Device, body: Obj, log: { signature_valid: boolean }): Obj {
    if (body["schema_version"] !== 2) throw badRequest("invalid_verdict", "schema_version must be 2");
    if (body["signature_alg"] !== "ES256") throw badRequest("invalid_verdict", "signature_alg must be ES256");
    for (const key of [
      "verdict_id",
      "request_id",
      "device_id",
      "profile_id",
      "host_instance",
      "nonce",
      "payload_hash",
      "decided_at",
    ]) {
      requireString(body, key, { nonEmpty: key !== "profile_id" && key !== "host_instance" });
    }
    const decision = requireString(body, "decision");
    if (decision !== "approved" && decision !== "denied")
      throw badRequest("invalid_verdict", "decision must be approved or denied");
    const signature = requireString(body, "signature");
    if (body["reason"] !== undefined && typeof body["reason"] !== "string") {
      throw badRequest("invalid_verdict", "reason must be a string when present");
    }
    if (body["device_id"] !== device.device_id) {
      throw new ApiError(403, "device_mismatch", "device_id is not the device this token belongs to");
    }
    let signed: Buffer;
    try {
      signed = canonicalBytes(Broker.verdictDocument(body));
    } catch (error) {
      throw badRequest("invalid_verdict", (error as Error).message);
    }
    const key = importP256Spki(device.public_key_spki_b64);
    if (typeof key === "string" || !verifyEs256(key, signed, signature)) {
      throw badRequest("invalid_signature", "the verdict signature does not verify with this device's key");
    }
    log.signature_valid = true;
    const request = this.state.requests.find(
      (r) => r.request_id === body["request_id"] && r.identity_id === device.identity_id,
    );
    if (!request) throw notFound(`request ${body["request_id"] as string}`);
    if (!safeEqual(body["nonce"] as string, request.payload["nonce"] as string)) {
      throw badRequest("nonce_mismatch", "nonce does not match the pending request");
    }
    if (body["payload_hash"] !== request.payload_hash) {
      throw badRequest("payload_hash_mismatch", "payload_hash does not match the pending request");
    }
    if (body["profile_id"] !== request.profile_id)
      throw badRequest("profile_mismatch", "profile_id does not match the request");
    if (body["host_instance"] !== HOST_INSTANCE)
      throw badRequest("host_instance_mismatch", "host_instance is not this broker");
    if (request.status !== "pending") {
      throw new ApiError(
        409,
        "already_decided",
        `request ${request.request_id} is no longer pending (${request.status})`,
        {
          request_id: request.request_id,
          status: request.status,
        },
      );
    }
    request.verdict_id = body["verdict_id"] as string;
    this.finish(request, decision, device.device_id);
    return { request_id: request.request_id, status: "accepted", decision, verdict_id: request.verdict_id };
  }

  /** The document a grant's signature covers: the body without the signature, its scope naming the profile. */
  static grantDocument(body: Obj, scope: Obj): Obj {
    return {
      created_at: body["created_at"]!,
      device_id: body["device_id"]!,
      expires_at: body["expires_at"]!,
      grant_id: body["grant_id"]!,
      host_instance: body["host_instance"]!,
      max_calls: body["max_calls"]!,
      profile_id: body["profile_id"]!,
      scope: { plugin: scope["plugin"]!, profile_id: body["profile_id"]!, target_prefix: scope["target_prefix"]! },
      tools: body["tools"]!,
    };
  }

  grant(device: Device, raw: Json): Obj {
    return this.submit("grant", device, raw, (body, log) => {
      log.grant_id = stringOrNull(body["grant_id"]);
      return this.checkGrant(device, body, log);
    });
  }

  private checkGrant(device: Device, body: Obj, log: { signature_valid: boolean }): Obj {
    if (body["signature_alg"] !== "ES256") throw badRequest("invalid_grant", "signature_alg must be ES256");
    for (const key of ["created_at", "device_id", "grant_id", "host_instance", "profile_id", "signature"]) {
      requireString(body, key, { nonEmpty: key === "grant_id" || key === "device_id" });
    }
    const expiresAt = requireInteger(body, "expires_at");
    const maxCalls = requireInteger(body, "max_calls");
    if (maxCalls < 1) throw badRequest("invalid_grant", "max_calls must be at least 1");
    const scope = asObject(body["scope"], "scope");
    const plugin = requireString(scope, "plugin", { nonEmpty: true });
    const prefix = requireString(scope, "target_prefix");
    if (Object.keys(scope).some((k) => k !== "plugin" && k !== "target_prefix")) {
      throw badRequest("invalid_grant", "scope holds only plugin and target_prefix");
    }
    const tools = body["tools"];
    if (!Array.isArray(tools) || tools.length === 0 || !tools.every((t) => typeof t === "string" && t !== "")) {
      throw badRequest("invalid_grant", "tools must be a non-empty list of tool ids");
    }
    if (body["device_id"] !== device.device_id) {
      throw new ApiError(403, "device_mismatch", "device_id is not the device this token belongs to");
    }
    let signed: Buffer;
    try {
      signed = canonicalBytes(Broker.grantDocument(body, scope));
    } catch (error) {
      throw badRequest("invalid_grant", (error as Error).message);
    }
    const key = importP256Spki(device.public_key_spki_b64);
    if (typeof key === "string" || !verifyEs256(key, signed, body["signature"] as string)) {
      throw badRequest("invalid_signature", "the grant signature does not verify with this device's key");
    }
    log.signature_valid = true;
    if (body["profile_id"] !== device.profile_id)
      throw badRequest("profile_mismatch", "profile_id is not the device's profile");
    if (body["host_instance"] !== HOST_INSTANCE)
      throw badRequest("host_instance_mismatch", "host_instance is not this broker");
    const activeFrom = device.enrolled_ms + this.options.grantActivationSeconds * 1000;
    if (this.now() < activeFrom) {
      const wait = Math.ceil((activeFrom - this.now()) / 1000);
      throw new ApiError(
        403,
        "device_not_activated",
        `device_not_activated: quiet grants open ${wait} s after enrollment`,
        {
          retry_after_seconds: wait,
        },
      );
    }
    if (expiresAt <= Math.floor(this.now() / 1000)) throw badRequest("grant_expired", "expires_at is in the past");
    // A replayed grant must not refill its call budget. Grant ids are built from the
    // device and the second, so two grants for different tools may share one: the
    // signed document, not the id, tells a replay apart.
    const documentHash = sha256B64url(signed);
    if (this.state.grants.some((g) => g.document_sha256 === documentHash)) {
      throw new ApiError(409, "grant_exists", `grant ${body["grant_id"] as string} was already received`);
    }
    const grant: Grant = {
      grant_id: body["grant_id"] as string,
      identity_id: device.identity_id,
      device_id: device.device_id,
      profile_id: device.profile_id,
      plugin,
      target_prefix: prefix,
      tools: tools as string[],
      created_at: body["created_at"] as string,
      expires_at: expiresAt,
      max_calls: maxCalls,
      calls_used: 0,
      accepted_at: iso(this.now()),
      document_sha256: documentHash,
    };
    this.state.grants.push(grant);
    this.persist();
    return {
      grant_id: grant.grant_id,
      status: "active",
      expires_at: expiresAt,
      max_calls: maxCalls,
      tools: grant.tools,
    };
  }

  // ---- Development views ---------------------------------------------------------

  /** Everything the broker recorded, without secrets, for end-to-end checks. */
  devState(): Obj {
    this.sweep();
    const strip = <T extends object>(items: T[], ...keys: string[]): Json =>
      items.map((item) => {
        const copy = { ...item } as Record<string, unknown>;
        for (const key of keys) delete copy[key];
        return copy as Json;
      });
    return {
      origin: this.origin,
      host_instance: HOST_INSTANCE,
      grant_activation_seconds: this.options.grantActivationSeconds,
      accounts: this.state.accounts.map((a) => ({
        identity_id: a.identity_id,
        profile_id: a.profile_id,
        primary_email: a.primary_email,
        display_name: a.display_name,
        totp_enrolled: a.totp_secret !== null,
        passkey_enrolled: a.passkey_enrolled,
        configured_plugins: Object.keys(a.plugin_credentials),
      })),
      devices: strip(this.state.devices, "token_sha256"),
      requests: this.state.requests as unknown as Json,
      verdicts: strip(
        this.state.submissions.filter((s) => s.kind === "verdict"),
        "kind",
        "grant_id",
      ),
      grant_submissions: strip(
        this.state.submissions.filter((s) => s.kind === "grant"),
        "kind",
        "request_id",
        "verdict_id",
        "decision",
      ),
      grants: this.state.grants as unknown as Json,
      policies: this.state.policies as unknown as Json,
      activity: this.state.activity as unknown as Json,
    };
  }

  /** Pending and recent requests for the /dev page. */
  recentRequests(limit: number): ApprovalRequest[] {
    this.sweep();
    return this.state.requests.slice(-limit).reverse();
  }

  close(): void {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }
}
