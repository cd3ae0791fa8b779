// The user-plane commands: each resolves origin and user token, makes one
// call with a fresh broker client and hands the answer (or the client error's
// text) to the page.
#include "cmd_account.hpp"

#include "fmt.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/connect.hpp"
#include "kestrovan/endpoints.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/oauth.hpp"
#include "kestrovan/records.hpp"
#include "kestrovan/self_service.hpp"
#include "kestrovan/text.hpp"
#include "state.hpp"

#include <algorithm>
#include <cctype>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::app {
namespace {

// A present, non-blank argument trimmed, else the stored value. The store is
// read only when the argument leaves the value blank. `Value` is the stored
// type: text, or a secret for the token.
template <class Value, class Load>
std::expected<Value, std::string> resolve(const std::string* arg, Load load,
                                          std::string_view missing) {
    // The pointer is null when the argument was left out; a blank one is treated the same way and
    // falls through to the store.
    if (arg) {
        auto trimmed = text::trim(*arg);
        if (!trimmed.empty()) {
            return Value(std::string(trimmed));
        }
    }
    // The result has two layers: a failed load passes on the store's own error, while a load that
    // finds nothing saved gives the `missing` text.
    auto stored = load();
    if (!stored) {
        return std::unexpected(std::move(stored.error()));
    }
    if (!*stored) {
        return std::unexpected(std::string(missing));
    }
    return std::move(**stored);
}

// What a user-plane call needs: the origin, the token and a fresh client.
struct UserPlane {
    std::string origin;
    SecretText token;
    http::DesktopClient client;
};

// Has to agree with resolve() on what counts as blank. Otherwise user_plane could pick the page's
// origin and then fall back to the stored token.
bool given(const std::optional<std::string>& arg) {
    return arg && !text::trim(*arg).empty();
}
bool given(const SecretText* arg) {
    return arg && !text::trim(arg->str()).empty();
}

// Scheme and host are case-insensitive, and an origin has nothing else.
bool same_origin(std::string_view a, std::string_view b) {
    // ranges::equal also requires equal lengths, so a mere prefix does not match. The casts are
    // needed because tolower is undefined for negative char values.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The arguments decide where the pair comes from. With both given, the store is not read at all.
// With only an origin, it must match the stored one and the stored token is used; with only a
// token, it goes to the stored origin; with neither, both come from the store.
std::expected<UserPlane, std::string> user_plane(const Invocation& call) {
    auto& store = call.state.store;
    const auto origin_arg = call.args.opt_string("origin");
    const SecretText* token_arg = call.args.opt_secret("userToken");
    // A token the page gives may go to the origin it gives, once that passes
    // the sign-in's check; a stored token only to the stored origin.
    auto origin = given(origin_arg) && given(token_arg) ? checked_origin(*origin_arg)
                                                        : resolve_origin(store, origin_arg);
    if (!origin) {
        return std::unexpected(std::move(origin.error()));
    }
    auto token = resolve_user_token(store, token_arg);
    if (!token) {
        return std::unexpected(std::move(token.error()));
    }
    // Made while the origin is still in place; the next line moves it into the result.
    http::DesktopClient client(*origin, call.state.platform.transports.make());
    return UserPlane{std::move(*origin), std::move(*token), std::move(client)};
}

template <class T> CommandResult answer(std::expected<T, http::DesktopClientError> result) {
    if (!result) {
        return std::unexpected(result.error().to_string());
    }
    // Free JSON is converted to the ordered type the page gets. Records have a to_json() of their
    // own, which the JSON type lacks, so the choice must be made at compile time.
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return nlohmann::ordered_json(std::move(*result));
    } else {
        return result->to_json();
    }
}

// A GET, DELETE or bodied call on the user plane, answered as free JSON.
template <class Call> CommandResult user_call(const Invocation& call, Call&& send) {
    // If origin or token cannot be resolved, `send` is not called and nothing goes out. The plane
    // lives until the answer is built, so `send` may take client and token by reference.
    auto plane = user_plane(call);
    if (!plane) {
        return std::unexpected(std::move(plane.error()));
    }
    return answer(send(plane->client, plane->token.str()));
}

CommandResult user_get(const Invocation& call, std::string_view path) {
    return user_call(call, [&](http::DesktopClient& client, const std::string& token) {
        return client.get_json(path, token);
    });
}

CommandResult user_post_empty(const Invocation& call, std::string_view path) {
    return user_call(call, [&](http::DesktopClient& client, const std::string& token) {
        // The body is an empty JSON object, not an absent one.
        return client.json_method("POST", path, token, nlohmann::ordered_json::object());
    });
}

// An id argument that goes into the path as one segment, or the refusal.
std::expected<std::string, std::string> path_id(const Invocation& call, std::string_view key) {
    const auto& id = call.args.string(key);
    // Refused here, before the callers resolve any credentials, so a bad id costs neither a store
    // read nor a request.
    if (!self_service::names_one_resource(id)) {
        return std::unexpected(fmt("{} does not name one resource", key));
    }
    return id;
}

// An optional profile argument: blank counts as absent, present is trimmed.
std::optional<std::string> profile_field(const Invocation& call, std::string_view key) {
    auto value = call.args.opt_string(key);
    if (!value) {
        return std::nullopt;
    }
    auto trimmed = text::trim(*value);
    // The page therefore cannot clear a field by sending it blank: the record sees the same empty
    // optional as for an argument left out.
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

} // namespace

// Also reduces the address to its origin, so resolve_origin compares two origins and not whatever
// the page typed.
std::expected<std::string, std::string> checked_origin(std::string_view given) {
    auto origin = oauth::origin_from_broker_url(given);
    if (!origin) {
        return std::unexpected(origin.error().to_string());
    }
    return std::move(*origin);
}

std::expected<std::string, std::string> resolve_origin(SecureStore& store,
                                                       const std::optional<std::string>& arg) {
    // The stored origin is read even when the page names one, because that one is only ever
    // compared with it. Without a stored origin the call fails whatever the argument says.
    auto stored = store.load_origin();
    if (!stored) {
        return std::unexpected(std::move(stored.error()));
    }
    if (!*stored) {
        return std::unexpected(std::string("no host origin; enroll first"));
    }
    if (given(arg)) {
        auto origin = checked_origin(*arg);
        if (!origin) {
            return std::unexpected(std::move(origin.error()));
        }
        if (!same_origin(*origin, **stored)) {
            return std::unexpected(fmt("the broker address {} is not the signed-in broker {}; "
                                       "sign in again to use another broker",
                                       *origin, **stored));
        }
    }
    // Returns the stored spelling; an argument that differs in letter case passes the comparison
    // but is not used.
    return std::move(**stored);
}

std::expected<SecretText, std::string> resolve_user_token(SecureStore& store,
                                                          const SecretText* arg) {
    // Unlike the origin, a given token is not compared with the stored one: it is used as it is
    // once trimmed, and the store is not read.
    return resolve<SecretText>(
        arg ? &arg->str() : nullptr, [&] { return store.load_user_token(); },
        "no user-plane token; sign in again");
}

nlohmann::ordered_json shown_recipe(const connect::ConnectRecipe& recipe) {
    auto shown = recipe.to_json();
    // This is the value the page has to send back as recipeHash; connect_apply_cmd computes it
    // again from a newly fetched recipe and compares the two.
    shown["recipe_hash"] = connect::recipe_hash(recipe);
    return shown;
}

} // namespace kestrovan::app

namespace kestrovan::app::cmd {

CommandResult user_me(const Invocation& call) {
    return user_call(call, [](http::DesktopClient& client, const std::string& token) {
        // The reply is read into a record and written out again by answer(), so the page gets the
        // record's form and not the broker's raw JSON.
        return client.get_json<records::MeResponse>(endpoints::kUserMe, token);
    });
}

CommandResult user_patch_me(const Invocation& call) {
    // With every field absent or blank the request is still sent, carrying a patch with no values
    // set.
    records::PatchMeRequest patch;
    patch.display_name = profile_field(call, "displayName");
    patch.primary_email = profile_field(call, "primaryEmail");
    patch.locale = profile_field(call, "locale");
    patch.timezone = profile_field(call, "timezone");
    return user_call(call, [&](http::DesktopClient& client, const std::string& token) {
        return client.json_method<records::MeResponse>("PATCH", endpoints::kUserMe, token,
                                                       patch.to_json());
    });
}

CommandResult user_change_password(const Invocation& call) {
    // Both are references into the call's arguments, which outlive the request, so no further copy
    // of a password is made here. They are passed on untrimmed, unlike the profile fields: a space
    // at either end counts.
    const auto& current = call.args.secret("currentPassword").str();
    const auto& next = call.args.secret("newPassword").str();
    return user_call(call, [&](http::DesktopClient& client, const std::string& token) {
        return self_service::change_password(client, token, current, next);
    });
}

CommandResult user_enroll_totp(const Invocation& call) {
    return user_post_empty(call, endpoints::kUserMeTotpEnroll);
}

CommandResult user_reset_totp(const Invocation& call) {
    return user_post_empty(call, endpoints::kUserMeTotpReset);
}

CommandResult user_clear_passkey(const Invocation& call) {
    return user_post_empty(call, endpoints::kUserMePasskeyClear);
}

CommandResult user_devices(const Invocation& call) {
    return user_get(call, endpoints::kUserDevices);
}

CommandResult user_revoke_device(const Invocation& call) {
    auto device_id = path_id(call, "deviceId");
    if (!device_id) {
        return std::unexpected(std::move(device_id.error()));
    }
    // Built outside the lambda, which captures it by reference; that holds because user_call runs
    // the lambda before it returns.
    auto path = self_service::device_path(*device_id);
    return user_call(call, [&](http::DesktopClient& client, const std::string& token) {
        return client.delete_json(path, token);
    });
}

CommandResult user_device_smoke_test(const Invocation& call) {
    auto device_id = path_id(call, "deviceId");
    if (!device_id) {
        return std::unexpected(std::move(device_id.error()));
    }
    return user_call(call, [&](http::DesktopClient& client, const std::string& token) {
        return self_service::smoke_test_device(client, token, *device_id);
    });
}

CommandResult user_posture(const Invocation& call) {
    return user_get(call, endpoints::kUserPosture);
}

CommandResult user_activity(const Invocation& call) {
    return user_get(call, endpoints::kUserActivity);
}

CommandResult user_plugins(const Invocation& call) {
    return user_get(call, endpoints::kUserPlugins);
}

CommandResult user_put_plugin_credentials(const Invocation& call) {
    auto plugin_id = path_id(call, "pluginId");
    if (!plugin_id) {
        return std::unexpected(std::move(plugin_id.error()));
    }
    // The steps of user_call are written out here because the credentials have to be parsed
    // between resolving the plane and sending.
    auto plane = user_plane(call);
    if (!plane) {
        return std::unexpected(std::move(plane.error()));
    }
    // Checked after the credentials are resolved and before anything is sent.
    auto credentials =
        self_service::parse_plugin_credentials(call.args.secret("credentialsJson").str());
    if (!credentials) {
        return std::unexpected(std::move(credentials.error()));
    }
    // The page's text itself is not forwarded; what goes on is the parsed form. `merge` must be a
    // declared, required boolean, or the accessor throws.
    return answer(self_service::put_plugin_credentials(
        plane->client, plane->token.str(), *plugin_id, *credentials, call.args.boolean("merge")));
}

CommandResult user_policies(const Invocation& call) {
    return user_get(call, endpoints::kUserPolicies);
}

CommandResult user_revoke_policy(const Invocation& call) {
    auto policy_id = path_id(call, "policyId");
    if (!policy_id) {
        return std::unexpected(std::move(policy_id.error()));
    }
    auto path = self_service::policy_path(*policy_id);
    return user_call(call, [&](http::DesktopClient& client, const std::string& token) {
        return client.delete_json(path, token);
    });
}

CommandResult connect_recipe_cmd(const Invocation& call) {
    // Does not go through user_call, whose answer() would turn the recipe into JSON without the
    // fingerprint that shown_recipe adds.
    auto plane = user_plane(call);
    if (!plane) {
        return std::unexpected(std::move(plane.error()));
    }
    auto recipe = connect::connect_recipe(plane->client, plane->token.str());
    if (!recipe) {
        return std::unexpected(recipe.error().to_string());
    }
    return shown_recipe(*recipe);
}

// Applies the broker's recipe only when it is the one the page showed (same
// fingerprint), and an entry that starts a local program only after the page
// had the user confirm that program.
CommandResult connect_apply_cmd(const Invocation& call) {
    auto plane = user_plane(call);
    if (!plane) {
        return std::unexpected(std::move(plane.error()));
    }
    // Fetched again: what is applied is what the broker serves now, and only
    // if that is what the user reviewed.
    auto recipe = connect::connect_recipe(plane->client, plane->token.str());
    if (!recipe) {
        return std::unexpected(recipe.error().to_string());
    }
    // An empty fingerprint is refused by a test of its own, so a page that never showed a recipe
    // cannot get past this point whatever the hash function returns.
    const std::string& shown = call.args.string("recipeHash");
    if (shown.empty() || connect::recipe_hash(*recipe) != shown) {
        return std::unexpected(
            std::string("The recipe changed since it was shown; review it again."));
    }
    // Leaving programConfirmed out counts as not confirmed. The test follows the fingerprint
    // check, so a confirmation only ever applies to the recipe the user saw.
    if (connect::starts_local_program(recipe->entry) &&
        !call.args.opt_boolean("programConfirmed").value_or(false)) {
        return std::unexpected(
            std::string("The recipe starts a local program; confirm it before applying."));
    }
    // The first step here that changes anything on this computer; every refusal above leaves the
    // client configuration untouched.
    auto applied = connect::apply_connect_recipe(*recipe);
    if (!applied) {
        return std::unexpected(applied.error().to_string());
    }
    auto results = nlohmann::ordered_json::array();
    for (const auto& result : *applied) {
        results.push_back(result.to_json());
    }
    return results;
}

// The page supplies only a client id. Everything else comes from a recipe fetched for this call,
// so a client the broker no longer lists cannot be disconnected this way.
CommandResult connect_disconnect_cmd(const Invocation& call) {
    auto plane = user_plane(call);
    if (!plane) {
        return std::unexpected(std::move(plane.error()));
    }
    // The file and the entry's place in it come from the broker's recipe,
    // never from the page.
    auto recipe = connect::connect_recipe(plane->client, plane->token.str());
    if (!recipe) {
        return std::unexpected(recipe.error().to_string());
    }
    const std::string& id = call.args.string("clientId");
    // Compares the id exactly and takes the first match. The iterator leads into `recipe`, which
    // must stay alive and unchanged until the result is built.
    const auto target = std::ranges::find(recipe->clients, id, &connect::ConnectClientTarget::id);
    if (target == recipe->clients.end()) {
        return std::unexpected("The recipe lists no client " + id + ".");
    }
    // The broker's path is checked too before any file is touched, and the path this returns is
    // used from here on, not the one in the recipe.
    auto path = connect::validate_config_path(target->config_path, target->format);
    if (!path) {
        return std::unexpected(path.error().to_string());
    }
    auto removed =
        connect::disconnect_path(*path, target->merge_key, target->server_name, target->format);
    if (!removed) {
        return std::unexpected(removed.error().to_string());
    }
    // The id is copied because it still belongs to the recipe, while path and status are moved out
    // of `removed`. The page gets a single object here, where applying gives it an array.
    return connect::ConnectApplyResult{target->id, std::move(removed->config_path),
                                       std::move(removed->status), std::nullopt}
        .to_json();
}

} // namespace kestrovan::app::cmd
