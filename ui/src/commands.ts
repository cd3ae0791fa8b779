// Generated from the core's command and event tables
// (app/src/command_table.cpp, app/src/event_table.hpp) by
// `make command-types`; the app tests fail when the two differ.

import type { ApprovalSettings, AutostartState, BrokerAnswer, ConnectApplyResult, ConnectRecipe, Enrollment, MeResponse, OauthStart, PendingChanged, PendingList, SessionBundle, SyntheticInput, ToastDone, ToastOpenInbox, ToastPayload, TrayVerdict, UserSession, VerdictAck } from "./records";

/** The argument object of each command, by command name. */
export interface CommandArgs {
  load_session: {};
  clear_session: {};
  identity_snapshot_cmd: { identityId: string };
  identity_activate_cmd: { identityId: string };
  identity_delete_cmd: { identityId: string };
  oauth_start_cmd: { origin: string };
  oauth_finish_cmd: { label: string };
  oauth_cancel_cmd: {};
  enroll_device_cmd: { origin: string; userToken: string; label: string; stepUp: string };
  user_session: { origin: string; userToken: string };
  list_pending: { origin: string };
  submit_verdict_cmd: { origin: string; deviceId: string; requestId: string; payloadHash: string; profileId: string; hostInstance: string; nonce: string; decision: string; remember?: boolean | null; quietMinutes?: number | null; plugin?: string | null; tool?: string | null };
  local_biometric_confirm: { reason: string };
  approval_settings_get: {};
  approval_settings_set: { approvalMethod?: string | null; systemAuthentication?: string | null };
  approval_method_for: { requestId: string };
  user_me: { origin?: string | null; userToken?: string | null };
  user_patch_me: { origin?: string | null; userToken?: string | null; displayName?: string | null; primaryEmail?: string | null; locale?: string | null; timezone?: string | null };
  user_change_password: { origin?: string | null; userToken?: string | null; currentPassword: string; newPassword: string };
  user_enroll_totp: { origin?: string | null; userToken?: string | null };
  user_reset_totp: { origin?: string | null; userToken?: string | null };
  user_clear_passkey: { origin?: string | null; userToken?: string | null };
  user_devices: { origin?: string | null; userToken?: string | null };
  user_revoke_device: { origin?: string | null; userToken?: string | null; deviceId: string };
  user_device_smoke_test: { origin?: string | null; userToken?: string | null; deviceId: string };
  user_posture: { origin?: string | null; userToken?: string | null };
  user_activity: { origin?: string | null; userToken?: string | null };
  user_plugins: { origin?: string | null; userToken?: string | null };
  user_put_plugin_credentials: { origin?: string | null; userToken?: string | null; pluginId: string; credentialsJson: string; merge: boolean };
  user_policies: { origin?: string | null; userToken?: string | null };
  user_revoke_policy: { origin?: string | null; userToken?: string | null; policyId: string };
  connect_recipe_cmd: { origin?: string | null; userToken?: string | null };
  connect_apply_cmd: { origin?: string | null; userToken?: string | null; recipeHash: string; programConfirmed?: boolean | null };
  connect_disconnect_cmd: { origin?: string | null; userToken?: string | null; clientId: string };
  tray_set_origin: { origin: string };
  tray_set_pending_items: { items: unknown[] };
  tray_set_pending_count: { count: number };
  tray_set_quiet_after_approve: { minutes: number };
  pending_watch_now: {};
  pending_watch_configure: { approvalMethod: string };
  notifications_set_enabled: { enabled: boolean };
  autostart_get: {};
  autostart_set: { enabled: boolean };
  synthetic_input_get: {};
  approval_toast_show: { payload: ToastPayload };
  approval_toast_get: {};
  approval_toast_hide: {};
  approval_toast_done: { requestId: string; decision: string };
  approval_toast_open_inbox: { requestId: string };
}

/** The result of each command, by command name. */
export interface CommandResults {
  load_session: SessionBundle;
  clear_session: null;
  identity_snapshot_cmd: null;
  identity_activate_cmd: null;
  identity_delete_cmd: null;
  oauth_start_cmd: OauthStart;
  oauth_finish_cmd: Enrollment;
  oauth_cancel_cmd: null;
  enroll_device_cmd: Enrollment;
  user_session: UserSession;
  list_pending: PendingList;
  submit_verdict_cmd: VerdictAck;
  local_biometric_confirm: string;
  approval_settings_get: ApprovalSettings;
  approval_settings_set: ApprovalSettings;
  approval_method_for: string;
  user_me: MeResponse;
  user_patch_me: MeResponse;
  user_change_password: BrokerAnswer;
  user_enroll_totp: BrokerAnswer;
  user_reset_totp: BrokerAnswer;
  user_clear_passkey: BrokerAnswer;
  user_devices: BrokerAnswer;
  user_revoke_device: BrokerAnswer;
  user_device_smoke_test: BrokerAnswer;
  user_posture: BrokerAnswer;
  user_activity: BrokerAnswer;
  user_plugins: BrokerAnswer;
  user_put_plugin_credentials: BrokerAnswer;
  user_policies: BrokerAnswer;
  user_revoke_policy: BrokerAnswer;
  connect_recipe_cmd: ConnectRecipe;
  connect_apply_cmd: ConnectApplyResult[];
  connect_disconnect_cmd: ConnectApplyResult;
  tray_set_origin: null;
  tray_set_pending_items: null;
  tray_set_pending_count: null;
  tray_set_quiet_after_approve: null;
  pending_watch_now: null;
  pending_watch_configure: null;
  notifications_set_enabled: null;
  autostart_get: AutostartState;
  autostart_set: AutostartState;
  synthetic_input_get: SyntheticInput;
  approval_toast_show: null;
  approval_toast_get: ToastPayload | null;
  approval_toast_hide: null;
  approval_toast_done: null;
  approval_toast_open_inbox: null;
}

/** The payload of each event the core sends, by event name. */
export interface EventPayloads {
  "approval-toast-payload": ToastPayload;
  "approval-toast-done": ToastDone;
  "approval-toast-open-inbox": ToastOpenInbox;
  "tray-verdict": TrayVerdict;
  "pending-changed": PendingChanged;
}

export type CommandName = keyof CommandArgs;
export type EventName = keyof EventPayloads;

/** Every command name, in the order of the table. */
export const COMMAND_NAMES: readonly CommandName[] = [
  "load_session",
  "clear_session",
  "identity_snapshot_cmd",
  "identity_activate_cmd",
  "identity_delete_cmd",
  "oauth_start_cmd",
  "oauth_finish_cmd",
  "oauth_cancel_cmd",
  "enroll_device_cmd",
  "user_session",
  "list_pending",
  "submit_verdict_cmd",
  "local_biometric_confirm",
  "approval_settings_get",
  "approval_settings_set",
  "approval_method_for",
  "user_me",
  "user_patch_me",
  "user_change_password",
  "user_enroll_totp",
  "user_reset_totp",
  "user_clear_passkey",
  "user_devices",
  "user_revoke_device",
  "user_device_smoke_test",
  "user_posture",
  "user_activity",
  "user_plugins",
  "user_put_plugin_credentials",
  "user_policies",
  "user_revoke_policy",
  "connect_recipe_cmd",
  "connect_apply_cmd",
  "connect_disconnect_cmd",
  "tray_set_origin",
  "tray_set_pending_items",
  "tray_set_pending_count",
  "tray_set_quiet_after_approve",
  "pending_watch_now",
  "pending_watch_configure",
  "notifications_set_enabled",
  "autostart_get",
  "autostart_set",
  "synthetic_input_get",
  "approval_toast_show",
  "approval_toast_get",
  "approval_toast_hide",
  "approval_toast_done",
  "approval_toast_open_inbox",
];

/** The text the core answers a name that is not in the table with. */
export function unknownCommandText(name: string): string {
  return `unknown command: ${name}`;
}
