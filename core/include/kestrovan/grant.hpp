#pragma once
// Quiet session grant: the document the device key signs to let the broker
// approve further calls of one tool by itself for a few minutes, and the body
// posted for it. Pure builders; sending is up to the caller.
#include "kestrovan/clock.hpp"
#include "kestrovan/crypto.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrovan::grant {

// Calls allowed under one grant.
inline constexpr int kMaxCalls = 10;

struct GrantInput {
    std::string_view device_id;
    std::string_view profile_id;
    std::string_view host_instance;
    std::string_view plugin; // trimmed by the caller
    std::string_view tool;   // trimmed by the caller
    std::uint32_t minutes = 0;
};

// `tool` when it already holds a colon, otherwise "plugin:tool".
std::string tool_id(std::string_view plugin, std::string_view tool);

// "grt_" + device id + "_" + now in decimal.
std::string grant_id(std::string_view device_id, std::uint64_t now);

// The signed document: created_at, device_id, expires_at (now + minutes x 60,
// a number), grant_id, host_instance, max_calls, profile_id, scope {plugin,
// profile_id, target_prefix "*"}, tools [tool id].
nlohmann::json grant_document(const GrantInput& input, std::uint64_t now,
                              std::string_view created_at);

// The posted body: the document with `scope` reduced to plugin and
// target_prefix, plus `signature` and `signature_alg` "ES256".
nlohmann::json grant_request_body(const nlohmann::json& document, std::string_view signature);

struct SignedGrant {
    nlohmann::json document;
    std::string signed_bytes; // canonical bytes of `document`
    nlohmann::json body;      // what to post
};

// Reads the clock (now, then created_at), builds the document, signs its
// canonical bytes and builds the body. An empty plugin or tool fails with
// "plugin/tool required for session grant" before the clock is read.
std::expected<SignedGrant, std::string>
build_signed_grant(const crypto::DeviceKey& key, const GrantInput& input,
                   const clock::Clock& clock = clock::system());

} // namespace kestrovan::grant
