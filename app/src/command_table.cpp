// The table of every command the pages may call. A row names the command, its
// argument keys in decoding order with their types, the type of its result
// (record names from record_table.hpp), where it runs and its handler. Whatever may wait (broker,
// keychain, polkit, local files) runs on a worker; only quick tray, toast and preference work runs
// on the main thread.
#include "cmd_account.hpp"
#include "cmd_approvals.hpp"
#include "cmd_desktop.hpp"
#include "cmd_session.hpp"
#include "cmd_signin.hpp"
#include "kestrovan/app/commands.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace kestrovan::app {

namespace {

using enum ArgType;
// Short names that keep the rows below readable. Main is for handlers that return quickly, such as
// the tray setters and the toast calls; a handler that waits for the network, the keychain or a
// file does not belong here, because it would hold up the main thread.
constexpr Runs Main = Runs::Main;
// Used for calls that may wait. oauth_finish_cmd is here and not under Session with the other
// sign-in commands: it blocks until the browser comes back or the finish wait runs out, while
// oauth_cancel_cmd must still be able to run and end that wait.
constexpr Runs Worker = Runs::Worker;
// Shared by the rows that load, clear or switch what the secure store keeps, by enrollment with a
// token, and by the start and cancel of a browser sign-in.
constexpr Runs Session = Runs::Session;
// Used by list_pending alone.
constexpr Runs Poll = Runs::Poll;
// Used by submit_verdict_cmd alone, so verdicts are marked apart from both polling and the general
// worker calls.
constexpr Runs Verdict = Runs::Verdict;
// Shared by the approval settings, the connect commands that apply or disconnect, and autostart.
// Reading and writing the same setting carry the same mark, as autostart_get and autostart_set do.
constexpr Runs Files = Runs::Files;

// The one owner of the rows. They are built on the first call, which the language makes safe when
// several threads arrive at once, and not at program start, so code that runs during static
// initialization can already use them. Later calls return the same vector.
const std::vector<CommandSpec>& table() {
    // A row must agree with its handler: the key and type given here are what the handler asks
    // for, as "minutes" with U32 is read by args.u32("minutes"). An Opt type lets the page leave
    // the key out or send null, so a handler must not count on a value there. The result text is
    // copied unchanged into the generated TypeScript, so it has to be a valid type, such as
    // "ToastPayload | null" or "ConnectApplyResult[]". Changing a row, or only the order of rows,
    // changes that generated module too.
    static const std::vector<CommandSpec> rows = {
        // Session and identities
        {"load_session", {}, "SessionBundle", Session, cmd::load_session},
        {"clear_session", {}, "null", Session, cmd::clear_session},
        {"identity_snapshot_cmd",
         {{"identityId", String}},
         "null",
         Session,
         cmd::identity_snapshot_cmd},
        {"identity_activate_cmd",
         {{"identityId", String}},
         "null",
         Session,
         cmd::identity_activate_cmd},
        {"identity_delete_cmd",
         {{"identityId", String}},
         "null",
         Session,
         cmd::identity_delete_cmd},
        // Sign-in and enrollment
        {"oauth_start_cmd", {{"origin", String}}, "OauthStart", Session, cmd::oauth_start_cmd},
        {"oauth_finish_cmd", {{"label", String}}, "Enrollment", Worker, cmd::oauth_finish_cmd},
        {"oauth_cancel_cmd", {}, "null", Session, cmd::oauth_cancel_cmd},
        {"enroll_device_cmd",
         {{"origin", String}, {"userToken", Secret}, {"label", String}, {"stepUp", String}},
         "Enrollment",
         Session,
         cmd::enroll_device_cmd},
        {"user_session",
         {{"origin", String}, {"userToken", Secret}},
         "UserSession",
         Worker,
         cmd::user_session},
        // Approvals
        {"list_pending", {{"origin", String}}, "PendingList", Poll, cmd::list_pending},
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
         "VerdictAck",
         Verdict,
         cmd::submit_verdict_cmd},
        {"local_biometric_confirm",
         {{"reason", String}},
         "string",
         Worker,
         cmd::local_biometric_confirm},
        {"approval_settings_get", {}, "ApprovalSettings", Files, cmd::approval_settings_get},
        {"approval_settings_set",
         {{"approvalMethod", OptString}, {"systemAuthentication", OptString}},
         "ApprovalSettings",
         Files,
         cmd::approval_settings_set},
        {"approval_method_for",
         {{"requestId", String}},
         "string",
         Worker,
         cmd::approval_method_for},
        // Account and security
        {"user_me",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "MeResponse",
         Worker,
         cmd::user_me},
        {"user_patch_me",
         {{"origin", OptString},
          {"userToken", OptSecret},
          {"displayName", OptString},
          {"primaryEmail", OptString},
          {"locale", OptString},
          {"timezone", OptString}},
         "MeResponse",
         Worker,
         cmd::user_patch_me},
        {"user_change_password",
         {{"origin", OptString},
          {"userToken", OptSecret},
          {"currentPassword", Secret},
          {"newPassword", Secret}},
         "BrokerAnswer",
         Worker,
         cmd::user_change_password},
        {"user_enroll_totp",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "BrokerAnswer",
         Worker,
         cmd::user_enroll_totp},
        {"user_reset_totp",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "BrokerAnswer",
         Worker,
         cmd::user_reset_totp},
        {"user_clear_passkey",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "BrokerAnswer",
         Worker,
         cmd::user_clear_passkey},
        // Devices, posture, activity, plug-ins and policies
        {"user_devices",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "BrokerAnswer",
         Worker,
         cmd::user_devices},
        {"user_revoke_device",
         {{"origin", OptString}, {"userToken", OptSecret}, {"deviceId", String}},
         "BrokerAnswer",
         Worker,
         cmd::user_revoke_device},
        {"user_device_smoke_test",
         {{"origin", OptString}, {"userToken", OptSecret}, {"deviceId", String}},
         "BrokerAnswer",
         Worker,
         cmd::user_device_smoke_test},
        {"user_posture",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "BrokerAnswer",
         Worker,
         cmd::user_posture},
        {"user_activity",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "BrokerAnswer",
         Worker,
         cmd::user_activity},
        {"user_plugins",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "BrokerAnswer",
         Worker,
         cmd::user_plugins},
        {"user_put_plugin_credentials",
         {{"origin", OptString},
          {"userToken", OptSecret},
          {"pluginId", String},
          {"credentialsJson", Secret},
          {"merge", Boolean}},
         "BrokerAnswer",
         Worker,
         cmd::user_put_plugin_credentials},
        {"user_policies",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "BrokerAnswer",
         Worker,
         cmd::user_policies},
        {"user_revoke_policy",
         {{"origin", OptString}, {"userToken", OptSecret}, {"policyId", String}},
         "BrokerAnswer",
         Worker,
         cmd::user_revoke_policy},
        // Connect
        {"connect_recipe_cmd",
         {{"origin", OptString}, {"userToken", OptSecret}},
         "ConnectRecipe",
         Worker,
         cmd::connect_recipe_cmd},
        {"connect_apply_cmd",
         {{"origin", OptString},
          {"userToken", OptSecret},
          {"recipeHash", String},
          {"programConfirmed", OptBoolean}},
         "ConnectApplyResult[]",
         Files,
         cmd::connect_apply_cmd},
        {"connect_disconnect_cmd",
         {{"origin", OptString}, {"userToken", OptSecret}, {"clientId", String}},
         "ConnectApplyResult",
         Files,
         cmd::connect_disconnect_cmd},
        // Tray
        {"tray_set_origin", {{"origin", String}}, "null", Main, cmd::tray_set_origin},
        {"tray_set_pending_items", {{"items", Array}}, "null", Main, cmd::tray_set_pending_items},
        {"tray_set_pending_count", {{"count", U32}}, "null", Main, cmd::tray_set_pending_count},
        {"tray_set_quiet_after_approve",
         {{"minutes", U32}},
         "null",
         Main,
         cmd::tray_set_quiet_after_approve},
        // The pending watcher
        {"pending_watch_now", {}, "null", Main, cmd::pending_watch_now},
        {"pending_watch_configure",
         {{"approvalMethod", String}},
         "null",
         Main,
         cmd::pending_watch_configure},
        // Desktop notifications
        {"notifications_set_enabled",
         {{"enabled", Boolean}},
         "null",
         Main,
         cmd::notifications_set_enabled},
        // Start at login
        {"autostart_get", {}, "AutostartState", Files, cmd::autostart_get},
        {"autostart_set", {{"enabled", Boolean}}, "AutostartState", Files, cmd::autostart_set},
        // Whether the windows ignore made-up clicks and keys
        {"synthetic_input_get", {}, "SyntheticInput", Main, cmd::synthetic_input_get},
        // Approval toast
        {"approval_toast_show",
         {{"payload", ToastPayload}},
         "null",
         Main,
         cmd::approval_toast_show},
        {"approval_toast_get", {}, "ToastPayload | null", Main, cmd::approval_toast_get},
        {"approval_toast_hide", {}, "null", Main, cmd::approval_toast_hide},
        {"approval_toast_done",
         {{"requestId", String}, {"decision", String}},
         "null",
         Main,
         cmd::approval_toast_done},
        {"approval_toast_open_inbox",
         {{"requestId", String}},
         "null",
         Main,
         cmd::approval_toast_open_inbox},
    };
    // The vector is const and lives until the program ends, so spans and pointers into it stay
    // valid after this returns.
    return rows;
}

} // namespace

// A view of the rows without a copy. The order is that of the table, and the TypeScript writer
// relies on it for the order of its output.
std::span<const CommandSpec> command_table() {
    return table();
}

// Looks a command up by the name a caller gives. The answer points into the table and is not to be
// freed; callers must check for null, which means that no row has this name.
const CommandSpec* find_command(std::string_view name) {
    const auto& rows = table();
    // Goes through the rows from the top and compares whole names, with case: "autostart_get" is
    // found, "Autostart_get" and "autostart" are not. If two rows had the same name, the first
    // would win and the second could never be reached, so names must stay unique.
    auto it = std::ranges::find(rows, name, &CommandSpec::name);
    // The end iterator must not be dereferenced, so it is tested first; otherwise the address of
    // the row itself is taken, not that of a copy.
    return it == rows.end() ? nullptr : &*it;
}

} // namespace kestrovan::app
