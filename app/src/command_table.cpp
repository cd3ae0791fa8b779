// The table of every command the pages may call. A row names the command, its
// argument keys in decoding order with their types, how it runs and its handler.
#include "kestrovan/app/cmd_session.hpp"
#include "kestrovan/app/cmd_signin.hpp"
#include "kestrovan/app/commands.hpp"

#include <algorithm>

namespace kestrovan::app {

namespace {

using enum ArgType;
constexpr Runs Sync = Runs::Sync;
constexpr Runs Async = Runs::Async;

const std::vector<CommandSpec>& table() {
    static const std::vector<CommandSpec> rows = {
        // Session and identities
        {"load_session", {}, Sync, cmd::load_session},
        {"clear_session", {}, Sync, cmd::clear_session},
        {"identity_snapshot_cmd", {{"identityId", String}}, Sync, cmd::identity_snapshot_cmd},
        {"identity_activate_cmd", {{"identityId", String}}, Sync, cmd::identity_activate_cmd},
        {"identity_delete_cmd", {{"identityId", String}}, Sync, cmd::identity_delete_cmd},
        // Sign-in and enrollment
        {"oauth_start_cmd", {{"origin", String}}, Sync, cmd::oauth_start_cmd},
        {"oauth_finish_cmd", {{"label", String}}, Async, cmd::oauth_finish_cmd},
        {"oauth_cancel_cmd", {}, Sync, cmd::oauth_cancel_cmd},
        {"enroll_device_cmd",
         {{"origin", String}, {"userToken", String}, {"label", String}, {"stepUp", String}},
         Sync,
         cmd::enroll_device_cmd},
        {"user_session", {{"origin", String}, {"userToken", String}}, Sync, cmd::user_session},
        // Approvals
        {"list_pending", {{"origin", String}}, Sync, not_implemented},
        {"submit_verdict_cmd",
         {{"origin", String},
          {"deviceId", String},
          {"requestId", String},
          {"payloadHash", String},
          {"profileId", String},
          {"hostInstance", String},
          {"nonce", String},
          {"decision", String},
          {"remember", OptBoolean},
          {"quietMinutes", OptU32},
          {"plugin", OptString},
          {"tool", OptString}},
         Sync,
         not_implemented},
        {"local_biometric_confirm", {{"reason", String}}, Sync, not_implemented},
        // Account and security
        {"user_me", {{"origin", OptString}, {"userToken", OptString}}, Sync, not_implemented},
        {"user_patch_me",
         {{"origin", OptString},
          {"userToken", OptString},
          {"displayName", OptString},
          {"primaryEmail", OptString},
          {"locale", OptString},
          {"timezone", OptString}},
         Sync,
         not_implemented},
        {"user_change_password",
         {{"origin", OptString},
          {"userToken", OptString},
          {"currentPassword", String},
          {"newPassword", String}},
         Sync,
         not_implemented},
        {"user_enroll_totp",
         {{"origin", OptString}, {"userToken", OptString}},
         Sync,
         not_implemented},
        {"user_reset_totp",
         {{"origin", OptString}, {"userToken", OptString}},
         Sync,
         not_implemented},
        {"user_clear_passkey",
         {{"origin", OptString}, {"userToken", OptString}},
         Sync,
         not_implemented},
        // Devices, posture, activity, plug-ins and policies
        {"user_devices", {{"origin", OptString}, {"userToken", OptString}}, Sync, not_implemented},
        {"user_revoke_device",
         {{"origin", OptString}, {"userToken", OptString}, {"deviceId", String}},
         Sync,
         not_implemented},
        {"user_device_smoke_test",
         {{"origin", OptString}, {"userToken", OptString}, {"deviceId", String}},
         Sync,
         not_implemented},
        {"user_posture", {{"origin", OptString}, {"userToken", OptString}}, Sync, not_implemented},
        {"user_activity", {{"origin", OptString}, {"userToken", OptString}}, Sync, not_implemented},
        {"user_plugins", {{"origin", OptString}, {"userToken", OptString}}, Sync, not_implemented},
        {"user_put_plugin_credentials",
         {{"origin", OptString},
          {"userToken", OptString},
          {"pluginId", String},
          {"credentialsJson", String},
          {"merge", Boolean}},
         Sync,
         not_implemented},
        {"user_policies", {{"origin", OptString}, {"userToken", OptString}}, Sync, not_implemented},
        {"user_revoke_policy",
         {{"origin", OptString}, {"userToken", OptString}, {"policyId", String}},
         Sync,
         not_implemented},
        // Connect
        {"connect_recipe_cmd",
         {{"origin", OptString}, {"userToken", OptString}},
         Sync,
         not_implemented},
        {"connect_apply_cmd",
         {{"origin", OptString}, {"userToken", OptString}},
         Sync,
         not_implemented},
        // Tray
        {"tray_set_origin", {{"origin", String}}, Sync, not_implemented},
        {"tray_set_pending_items", {{"items", Array}}, Sync, not_implemented},
        {"tray_set_pending_count", {{"count", U32}}, Sync, not_implemented},
        {"tray_set_quiet_after_approve", {{"minutes", U32}}, Sync, not_implemented},
        // Approval toast
        {"approval_toast_show", {{"payload", ToastPayload}}, Sync, not_implemented},
        {"approval_toast_get", {}, Sync, not_implemented},
        {"approval_toast_hide", {}, Sync, not_implemented},
        {"approval_toast_done",
         {{"requestId", String}, {"decision", String}},
         Sync,
         not_implemented},
        {"approval_toast_open_inbox", {{"requestId", String}}, Sync, not_implemented},
    };
    return rows;
}

} // namespace

std::span<const CommandSpec> command_table() {
    return table();
}

const CommandSpec* find_command(std::string_view name) {
    const auto& rows = table();
    auto it = std::ranges::find(rows, name, &CommandSpec::name);
    return it == rows.end() ? nullptr : &*it;
}

} // namespace kestrovan::app
