// The broker's records and their persistence. Everything the broker knows is
// one JSON document; with a state file it is rewritten atomically after every
// change, so a crash leaves either the old or the new document, never half.
import { closeSync, fsyncSync, mkdirSync, openSync, readFileSync, renameSync, writeSync } from "node:fs";
import { dirname } from "node:path";
import type { Json } from "./canonical.js";

export interface Account {
  identity_id: string;
  profile_id: string;
  primary_email: string;
  display_name: string | null;
  locale: string;
  timezone: string;
  bio: string;
  avatar_rel: string;
  approval_method: string;
  password_hash: string;
  password_changed_at: string | null;
  totp_secret: string | null;
  /** Last TOTP step accepted at sign-in; a code of that step or earlier is refused (no replay). */
  totp_last_step: number | null;
  passkey_enrolled: boolean;
  /**
   * Names of the credentials saved per plug-in, with when each was set. The
   * values are discarded: the demo plug-ins never use them, so they are not kept.
   */
  plugin_credentials: Record<string, Record<string, { set_at: string }>>;
  created_at: string;
}

/** A user-plane access token, kept only as its SHA-256. */
export interface UserToken {
  token_sha256: string;
  identity_id: string;
  audience: string;
  scope: string;
  expires_ms: number;
  /** SHA-256 of the authorization code that produced it, so a replayed code can revoke it. */
  code_sha256: string;
  revoked: boolean;
}

export interface Device {
  device_id: string;
  identity_id: string;
  profile_id: string;
  label: string;
  platform: string;
  step_up: string | null;
  enclave_backed: boolean;
  public_key_spki_b64: string;
  token_sha256: string;
  token_expires_at: string;
  token_expires_ms: number;
  created_at: string;
  enrolled_ms: number;
  enrollment_assurance: string;
  last_seen_at: string | null;
  revoked_at: string | null;
}

export type RequestStatus =
  "pending" | "approved" | "denied" | "timeout" | "cancelled" | "auto_allowed" | "policy_allowed";

export type RequestSource = "mcp" | "dev" | "smoke_test";

export interface ApprovalRequest {
  request_id: string;
  identity_id: string;
  profile_id: string;
  payload: { [key: string]: Json };
  payload_hash: string;
  source: RequestSource;
  /** What a grant's target prefix is matched against (a path, an address); empty when the call has none. */
  target: string;
  created_at: string;
  created_ms: number;
  expires_ms: number;
  status: RequestStatus;
  decided_at: string | null;
  decided_by_device: string | null;
  verdict_id: string | null;
  grant_id: string | null;
  policy_id: string | null;
}

export interface Grant {
  grant_id: string;
  identity_id: string;
  device_id: string;
  profile_id: string;
  plugin: string;
  target_prefix: string;
  tools: string[];
  created_at: string;
  /** Seconds since the Unix epoch, as the device signed it. */
  expires_at: number;
  max_calls: number;
  calls_used: number;
  accepted_at: string;
  /** SHA-256 of the signed document, to recognise a replayed grant. */
  document_sha256: string;
}

export interface Policy {
  id: string;
  identity_id: string;
  label: string;
  pattern: { plugin: string; action: string };
  profile_id: string;
  /** Seconds since the Unix epoch. */
  created_at: number;
  enabled: boolean;
  source_nonce: string | null;
  source_request_id: string | null;
}

export interface ActivityEntry {
  identity_id: string;
  request_id: string;
  created_at: string;
  decided_at: string | null;
  plugin: string;
  action: string;
  profile_id: string;
  outcome: string;
  risk_class: string;
  risk_label: string;
  summary: string;
  params_preview: string;
  source: RequestSource;
  device_id: string | null;
  grant_id: string | null;
  policy_id: string | null;
}

/** One verdict or grant submission as received, with the result of checking it. */
export interface Submission {
  kind: "verdict" | "grant";
  received_at: string;
  device_id: string | null;
  request_id: string | null;
  verdict_id: string | null;
  grant_id: string | null;
  decision: string | null;
  signature_valid: boolean;
  accepted: boolean;
  status: number;
  error: string | null;
}

export interface BrokerState {
  version: 1;
  accounts: Account[];
  user_tokens: UserToken[];
  devices: Device[];
  requests: ApprovalRequest[];
  grants: Grant[];
  policies: Policy[];
  activity: ActivityEntry[];
  submissions: Submission[];
}

export function emptyState(): BrokerState {
  return {
    version: 1,
    accounts: [],
    user_tokens: [],
    devices: [],
    requests: [],
    grants: [],
    policies: [],
    activity: [],
    submissions: [],
  };
}

// Histories are capped so a long-running demo broker does not grow without end.
const KEEP = { requests: 2000, activity: 2000, submissions: 500 } as const;

export function trimHistories(state: BrokerState): void {
  if (state.requests.length > KEEP.requests) {
    // Never drop a request that still waits for a verdict.
    const excess = state.requests.length - KEEP.requests;
    let dropped = 0;
    state.requests = state.requests.filter((r) => r.status === "pending" || dropped++ >= excess);
  }
  if (state.activity.length > KEEP.activity) state.activity.splice(0, state.activity.length - KEEP.activity);
  if (state.submissions.length > KEEP.submissions)
    state.submissions.splice(0, state.submissions.length - KEEP.submissions);
}

export class StateFileError extends Error {}

/** Reads a state file; undefined when it does not exist. A damaged file is an error, never silently replaced. */
export function loadStateFile(path: string): BrokerState | undefined {
  let text: string;
  try {
    text = readFileSync(path, "utf8");
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code === "ENOENT") return undefined;
    throw new StateFileError(`cannot read state file ${path}: ${(error as Error).message}`);
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    throw new StateFileError(`state file ${path} is not valid JSON: ${(error as Error).message}`);
  }
  if (typeof parsed !== "object" || parsed === null || (parsed as { version?: unknown }).version !== 1) {
    throw new StateFileError(`state file ${path} is not a dev-broker state (version 1)`);
  }
  const state = { ...emptyState(), ...(parsed as Partial<BrokerState>) } as BrokerState;
  for (const key of Object.keys(emptyState()) as (keyof BrokerState)[]) {
    if (key !== "version" && !Array.isArray(state[key])) {
      throw new StateFileError(`state file ${path}: member ${key} is not a list`);
    }
  }
  return state;
}

/** Writes the state beside the target, flushes it and renames it over the target. */
export function saveStateFile(path: string, state: BrokerState): void {
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  const temporary = `${path}.${process.pid}.tmp`;
  const fd = openSync(temporary, "w", 0o600);
  try {
    writeSync(fd, JSON.stringify(state, null, 1));
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(temporary, path);
}
