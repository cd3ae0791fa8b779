// The broker's state and what every plane shares: its origin, accounts, the
// demo account, and the bearer tokens that name a user or a device.
import { randomBytes } from "node:crypto";
import { type Json } from "./canonical.js";
import { checkPassword, hashPassword, randomToken, sha256B64url } from "./crypto.js";
import { ApiError, badRequest, notFound, optionalString, requireString } from "./errors.js";
import {
  type Account,
  type BrokerState,
  type Device,
  type UserToken,
  emptyState,
  saveStateFile,
  trimHistories,
} from "./model.js";

export interface Clock {
  nowMs(): number;
}

export const systemClock: Clock = { nowMs: () => Date.now() };

export const DEMO_EMAIL = "demo@kestrovan.test";
export const DEFAULT_DEMO_PASSWORD = "kestrovan-demo";
export const DEFAULT_ENROLL_POP_LABEL = "kestrovan-enroll-v1";
export const MIN_PASSWORD_LENGTH = 10;
export const HOST_INSTANCE = "kestrovan-dev-1";
const DEMO_IDENTITY = "idn_demo";
const DEMO_PROFILE = "default";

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
  /** Whether GET /v1/app/pending offers an event stream (off: it answers the JSON list to every Accept). */
  eventStream?: boolean | undefined;
  /** Gap between keepalive comments on the event stream and progress notes on a held MCP call (default 15 s). */
  keepaliveMs?: number | undefined;
  /** How long one event stream lives before the broker ends it and the device reconnects (default 5 min). */
  streamRecycleMs?: number | undefined;
}

export type Obj = { [key: string]: Json };

export function stringOrNull(value: Json | undefined): string | null {
  return typeof value === "string" ? value : null;
}

export function iso(ms: number): string {
  return new Date(ms).toISOString();
}

/** The id under which grants list a plug-in action: the action when it already names its plug-in. */
export function toolId(plugin: string, action: string): string {
  return action.includes(":") ? action : `${plugin}:${action}`;
}

export class BrokerCore {
  protected state: BrokerState;
  protected origins: string[] = [];
  /** Checked against when the e-mail is unknown, so both refusals cost the same. */
  protected readonly dummyPasswordHash = hashPassword(randomToken(""));

  constructor(readonly options: BrokerOptions) {
    this.state = options.initialState ?? emptyState();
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

  protected now(): number {
    return this.options.clock.nowMs();
  }

  protected persist(): void {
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

  protected newAccount(
    identity: string,
    profile: string,
    email: string,
    name: string | null,
    password: string,
  ): Account {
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

  protected accountByEmail(email: string): Account | undefined {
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
}
