#pragma once
// The user-plane calls that carry logic of their own (bodies, encoded path
// segments); the plain list and read calls go through `DesktopClient` directly.
#include "kestrovan/http.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::self_service {

// One path segment: RFC 3986 unreserved characters (letters, digits, "-._~")
// are kept, every other byte becomes %XX with upper-case hex, so "/", "?" or
// "#" in an id stay inside the segment.
std::string encode_path_segment(std::string_view segment);

// False for an id that is empty or a dot segment ("." or "..") once its %XX
// escapes are decoded, as many times as they decode: a server that decodes
// and normalises the path would read it as another resource. Such ids are
// refused before any path is built.
bool names_one_resource(std::string_view id);

// "/v1/user/devices/<id>", "/v1/user/devices/<id>/smoke-test",
// "/v1/user/plugins/<id>/credentials" and "/v1/user/policies/<id>".
std::string device_path(std::string_view device_id);
std::string device_smoke_test_path(std::string_view device_id);
std::string plugin_credentials_path(std::string_view plugin_id);
std::string policy_path(std::string_view policy_id);

// POST /v1/user/policies/remember. `plugin` and `action` are sent as given;
// label and source nonce are trimmed and left out when blank.
std::expected<nlohmann::json, http::DesktopClientError>
remember_policy(http::DesktopClient& client, std::string_view user_token, std::string_view plugin,
                std::string_view action, std::optional<std::string_view> label,
                std::optional<std::string_view> source_nonce);

// POST /v1/user/me/password with both passwords exactly as given.
std::expected<nlohmann::json, http::DesktopClientError>
change_password(http::DesktopClient& client, std::string_view user_token,
                std::string_view current_password, std::string_view new_password);

// POST /v1/user/devices/<id>/smoke-test with the body {}.
std::expected<nlohmann::json, http::DesktopClientError>
smoke_test_device(http::DesktopClient& client, std::string_view user_token,
                  std::string_view device_id);

// PUT /v1/user/plugins/<id>/credentials with {"credentials": ..., "merge": ...}.
std::expected<nlohmann::json, http::DesktopClientError>
put_plugin_credentials(http::DesktopClient& client, std::string_view user_token,
                       std::string_view plugin_id, const nlohmann::json& credentials, bool merge);

// Checks credentials typed as JSON text before anything is sent: the parser's
// own message for text that is not JSON, "credentials must be a JSON object",
// or "no credentials to save" for {}.
std::expected<nlohmann::json, std::string>
parse_plugin_credentials(std::string_view credentials_json);

} // namespace kestrovan::self_service
