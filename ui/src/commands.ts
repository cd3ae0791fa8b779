// Generated from the core's command table (app/src/command_table.cpp) by
// `make command-types`; the app tests fail when the two differ.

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
  approval_toast_show: { payload: { [key: string]: unknown } };
  approval_toast_get: {};
  approval_toast_hide: {};
  approval_toast_done: { requestId: string; decision: string };
  approval_toast_open_inbox: { requestId: string };
}

export type CommandName = keyof CommandArgs;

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
