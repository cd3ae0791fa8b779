// The records the core answers commands with and sends as event payloads.
// `commands.ts` names them per command and event. Each interface has exactly
// the members of the core's record table (app/src/record_table.cpp), in its
// order and with its types; the app tests fail when the two differ.

/** load_session: what the keychain holds of the active account. */
export interface SessionBundle {
  device: Enrollment | null;
  has_device_key: boolean;
  has_device_token: boolean;
  has_user_token: boolean;
  origin: string | null;
}

/** The enrolled device, as enrollment answers it and the session reads it back. */
export interface Enrollment {
  device_id: string;
  device_token?: string;
  token_expires_at: string;
  profile_id: string;
  identity_id: string;
  enrollment_assurance: string;
  host_instance: string;
}

/** oauth_start_cmd: where the browser was sent, and the origin as the core read it. */
export interface OauthStart {
  authorizeUrl: string;
  redirectUri: string;
  origin: string;
}

/** user_session: whom the page's own token belongs to. */
export interface UserSession {
  identity_id: string;
  audience: string;
  plane: string;
}

/** list_pending. */
export interface PendingList {
  items: PendingItem[];
  server_time: string | null;
}

/** A pending request as the core returns it; `payload` is the broker's, passed on. */
export interface PendingItem {
  request_id: string;
  payload_hash: string;
  host_instance: string;
  profile_id: string | null;
  payload: unknown;
}

/** submit_verdict_cmd: the broker's acknowledgement, notes of the follow-ups in `status`. */
export interface VerdictAck {
  request_id: string;
  status: string;
  decision: string;
}

/** user_me and user_patch_me. */
export interface MeResponse {
  identity_id: string;
  display_name: string | null;
  primary_email: string;
  avatar_rel: string;
  locale: string;
  timezone: string;
  profile_id: string | null;
  approval_method: string;
  auth: unknown;
}

/** The broker's answer passed on as it came (lists, account changes): the page reads what it knows of it. */
export type BrokerAnswer = { [key: string]: unknown };

/** connect_recipe_cmd: the broker's recipe and the fingerprint to apply it by. */
export interface ConnectRecipe {
  profile_id: string;
  server_name: string;
  entry: unknown;
  clients: ConnectClient[];
  note: string;
  recipe_hash: string;
}

/** One client configuration file a recipe updates. */
export interface ConnectClient {
  id: string;
  label: string;
  config_path: string;
  merge_key: string;
  server_name: string;
  format: string;
}

/** connect_apply_cmd, per client: "written", "already_registered" or "skipped" (with `detail`). */
export interface ConnectApplyResult {
  client_id: string;
  config_path: string;
  status: string;
  detail?: string;
}

/** autostart_get and autostart_set. */
export interface AutostartState {
  enabled: boolean;
}

/** approval_settings_get and approval_settings_set: how approvals are confirmed. */
export interface ApprovalSettings {
  approvalMethod: "simple" | "confirm" | "biometric";
  systemAuthentication: "never" | "not_read_only" | "every_approval";
  /** The settings file held them; false: the defaults. */
  stored: boolean;
  /** Why the settings file was not used; empty when it was. */
  problem: string;
}

/** synthetic_input_get: whether the windows ignore made-up clicks and keys. */
export interface SyntheticInput {
  ignored: boolean;
}

/** The approval toast's request and what deciding it needs. */
export interface ToastPayload {
  item: PendingItem;
  extraCount: number;
  origin: string;
  deviceId: string;
  profileId: string;
  hostInstance: string;
  approvalMethod: string;
  quietMinutes: number;
  serverOffsetMs?: number;
}

/** "approval-toast-done": the toast decided a request. */
export interface ToastDone {
  decision: string;
  requestId: string;
}

/** "approval-toast-open-inbox": the toast asks the main window to show a request. */
export interface ToastOpenInbox {
  requestId: string;
}

/** "tray-verdict": a verdict chosen in the tray menu or a notification, for the page to send. */
export interface TrayVerdict {
  requestId: string;
  payloadHash: string;
  hostInstance: string;
  profileId: string;
  nonce: string;
  decision: string;
  remember: boolean;
  quietMinutes: number;
  plugin: string;
  tool: string;
}

/** "pending-changed": the native pending watcher's list, state and clock offset. */
export interface PendingChanged {
  items: PendingItem[];
  status: WatchStatus;
  serverOffsetMs: number;
  settled: string[];
}

/** The pending watcher's state; `message` is the banner's text, null while all is well. */
export interface WatchStatus {
  state: "signed-out" | "online" | "offline" | "revoked" | "error";
  message: string | null;
  detail: string | null;
  retryInSeconds: number | null;
}
