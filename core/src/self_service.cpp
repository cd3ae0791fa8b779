/*
 * Builds the paths and JSON bodies for calls a signed-in user makes about devices, plugins,
 * policies and the password, and sends them through the given client. Ids are escaped as single
 * path segments, so their content cannot add path levels. names_one_resource and
 * parse_plugin_credentials check input without sending anything. The calls that send return the
 * client's result unchanged.
 */
#include "kestrovan/self_service.hpp"

#include "kestrovan/endpoints.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/json_text.hpp"
#include "kestrovan/text.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::self_service {

using http::DesktopClientError;
using nlohmann::ordered_json;

// Escapes all but the unreserved characters, so "a/b" becomes "a%2Fb" and stays one segment. A
// space becomes "%20", not "+", which in a path would be a literal plus. An empty segment stays
// empty.
std::string encode_path_segment(std::string_view segment) {
    // "." and ".." would be removed as dot segments by the URL parser and send
    // the call to another path; escaped they stay part of the name.
    if (segment == ".")
        return "%2E";
    if (segment == "..")
        return "%2E%2E";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (const char ch : segment) {
        // Unsigned, so that bytes above 0x7F give valid indexes into kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// Tells whether an id still names something after repeated unescaping, however deeply it was
// escaped: "%252E%252E" becomes "%2E%2E", then "..", and is refused. Only a copy is decoded; the
// id itself does not change.
bool names_one_resource(std::string_view id) {
    std::string text(id);
    // Every round that decodes something shortens the text, so this ends.
    for (bool decoded = true; decoded;) {
        decoded = false;
        std::string next;
        next.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size() && text::hex_digit(text[i + 1]) >= 0 &&
                text::hex_digit(text[i + 2]) >= 0) {
                next += static_cast<char>(text::hex_digit(text[i + 1]) * 16 +
                                          text::hex_digit(text[i + 2]));
                // Steps over the two digits. A "%" produced here is looked at again only in the
                // next round.
                i += 2;
                decoded = true;
            } else {
                next += text[i];
            }
        }
        text = std::move(next);
    }
    // A slash is no reason to refuse, since encode_path_segment escapes it.
    return !text.empty() && text != "." && text != "..";
}

std::string device_path(std::string_view device_id) {
    return std::string(endpoints::kUserDevices) + "/" + encode_path_segment(device_id);
}
// The suffix is added as it stands because it is part of the path's structure; only the id is
// encoded.
std::string device_smoke_test_path(std::string_view device_id) {
    return device_path(device_id) + std::string(endpoints::kUserDeviceSmokeTestSuffix);
}
std::string plugin_credentials_path(std::string_view plugin_id) {
    return std::string(endpoints::kUserPlugins) + "/" + encode_path_segment(plugin_id) +
           std::string(endpoints::kUserPluginCredentialsSuffix);
}
std::string policy_path(std::string_view policy_id) {
    return std::string(endpoints::kUserPolicies) + "/" + encode_path_segment(policy_id);
}

// Label and nonce are trimmed and left out if nothing remains, so a blank one is sent like a
// missing one: " Work " goes out as "Work". Action and plugin are sent as given.
std::expected<nlohmann::json, DesktopClientError>
remember_policy(http::DesktopClient& client, std::string_view user_token, std::string_view plugin,
                std::string_view action, std::optional<std::string_view> label,
                std::optional<std::string_view> source_nonce) {
    // Members in byte order of their names, like every assembled request body.
    ordered_json body = ordered_json::object();
    body["action"] = action;
    if (label) {
        if (const auto trimmed = text::trim(*label); !trimmed.empty())
            body["label"] = trimmed;
    }
    body["plugin"] = plugin;
    if (source_nonce) {
        if (const auto trimmed = text::trim(*source_nonce); !trimmed.empty())
            body["source_nonce"] = trimmed;
    }
    return client.json_method("POST", endpoints::kUserPoliciesRemember, user_token, body);
}

std::expected<nlohmann::json, DesktopClientError> change_password(http::DesktopClient& client,
                                                                  std::string_view user_token,
                                                                  std::string_view current_password,
                                                                  std::string_view new_password) {
    ordered_json body = ordered_json::object();
    body["current_password"] = current_password;
    body["new_password"] = new_password;
    // Held in a variable and not returned at once, so the wiping below runs whether the call
    // succeeded or failed.
    auto result = client.json_method("POST", endpoints::kUserMePassword, user_token, body);
    // The JSON value's own copies of the passwords.
    text::wipe(body["current_password"].get_ref<std::string&>());
    // get_ref gives the string inside body itself; get would return a copy, and wiping that would
    // leave the original in memory. Both members were set from strings above, so the type matches.
    text::wipe(body["new_password"].get_ref<std::string&>());
    return result;
}

std::expected<nlohmann::json, DesktopClientError> smoke_test_device(http::DesktopClient& client,
                                                                    std::string_view user_token,
                                                                    std::string_view device_id) {
    // Sends an empty JSON object as the body, since the call has no parameters beyond the id in
    // the path.
    return client.json_method("POST", device_smoke_test_path(device_id), user_token,
                              ordered_json::object());
}

std::expected<nlohmann::json, DesktopClientError>
put_plugin_credentials(http::DesktopClient& client, std::string_view user_token,
                       std::string_view plugin_id, const nlohmann::json& credentials, bool merge) {
    ordered_json body = ordered_json::object();
    // Copies the caller's credentials into the ordered type; the caller's value is left as it was.
    body["credentials"] = ordered_json(credentials);
    body["merge"] = merge;
    return client.json_method("PUT", plugin_credentials_path(plugin_id), user_token, body);
}

// Accepts only a JSON object with at least one member, so "{}" and "[]" are both refused, each
// with its own text.
std::expected<nlohmann::json, std::string>
parse_plugin_credentials(std::string_view credentials_json) {
    auto parsed = json_text::parse(credentials_json);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    nlohmann::json& value = *parsed;
    // Has to come before the test for emptiness, because empty() is also true for null and for [],
    // which would then get the wrong message.
    if (!value.is_object())
        return std::unexpected(std::string("credentials must be a JSON object"));
    if (value.empty())
        return std::unexpected(std::string("no credentials to save"));
    return value;
}

} // namespace kestrovan::self_service
