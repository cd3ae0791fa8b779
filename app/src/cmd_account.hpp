#pragma once
// Handlers of the account, resource and connect commands, and the shared rule
// by which they find the broker origin and the user-plane token.
#include "kestrovan/app/commands.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/connect.hpp"

#include <expected>
#include <optional>
#include <string>

namespace kestrovan::app {

// The origin of calls that carry a stored token: always the stored one
// ("no host origin; enroll first" without it). A present, non-blank argument
// is read as the sign-in reads a typed address and must name the same broker;
// one that differs is refused, so the page can never steer a stored token
// elsewhere. Keychain errors pass unchanged.
std::expected<std::string, std::string> resolve_origin(SecureStore& store,
                                                       const std::optional<std::string>& arg);
// A given origin read as the sign-in reads a typed address, or its error text.
std::expected<std::string, std::string> checked_origin(std::string_view given);
// The same rule for the user token: "no user-plane token; sign in again".
std::expected<SecretText, std::string> resolve_user_token(SecureStore& store,
                                                          const SecretText* arg);

// The recipe as the page shows it: the broker's recipe with its fingerprint
// (`recipe_hash`), which the page sends back to apply what it showed.
nlohmann::ordered_json shown_recipe(const connect::ConnectRecipe& recipe);

} // namespace kestrovan::app

namespace kestrovan::app::cmd {

CommandResult user_me(const Invocation& call);
CommandResult user_patch_me(const Invocation& call);
CommandResult user_change_password(const Invocation& call);
CommandResult user_enroll_totp(const Invocation& call);
CommandResult user_reset_totp(const Invocation& call);
CommandResult user_clear_passkey(const Invocation& call);
CommandResult user_devices(const Invocation& call);
CommandResult user_revoke_device(const Invocation& call);
CommandResult user_device_smoke_test(const Invocation& call);
CommandResult user_posture(const Invocation& call);
CommandResult user_activity(const Invocation& call);
CommandResult user_plugins(const Invocation& call);
CommandResult user_put_plugin_credentials(const Invocation& call);
CommandResult user_policies(const Invocation& call);
CommandResult user_revoke_policy(const Invocation& call);
CommandResult connect_recipe_cmd(const Invocation& call);
CommandResult connect_apply_cmd(const Invocation& call);
CommandResult connect_disconnect_cmd(const Invocation& call);

} // namespace kestrovan::app::cmd
