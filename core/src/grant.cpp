/*
 * Builds a signed session grant: a JSON document is made from the input and the clock, serialised
 * to canonical bytes, signed with the device key, and then copied into a request body that carries
 * the signature. The result keeps all three forms: document, signed bytes and body.
 */
#include "kestrovan/grant.hpp"

#include "kestrovan/canonical.hpp"
#include "kestrovan/clock.hpp"
#include "kestrovan/crypto.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::grant {

std::string tool_id(std::string_view plugin, std::string_view tool) {
    // A tool that already has a colon is taken as a full id and the plugin is ignored: "fs" with
    // "read" gives "fs:read", while "web:get" stays as it is.
    if (tool.find(':') != std::string_view::npos)
        return std::string(tool);
    std::string id(plugin);
    id += ':';
    id += tool;
    return id;
}

std::string grant_id(std::string_view device_id, std::uint64_t now) {
    std::string id = "grt_";
    id += device_id;
    id += '_';
    id += std::to_string(now);
    return id;
}

nlohmann::json grant_document(const GrantInput& input, std::uint64_t now,
                              std::string_view created_at) {
    return {
        {"created_at", created_at},
        {"device_id", input.device_id},
        {"expires_at", now + std::uint64_t{input.minutes} * 60},
        {"grant_id", grant_id(input.device_id, now)},
        {"host_instance", input.host_instance},
        {"max_calls", kMaxCalls},
        {"profile_id", input.profile_id},
        {"scope",
         {{"plugin", input.plugin}, {"profile_id", input.profile_id}, {"target_prefix", "*"}}},
        {"tools", nlohmann::json::array({tool_id(input.plugin, input.tool)})},
    };
}

nlohmann::json grant_request_body(const nlohmann::json& document, std::string_view signature) {
    // Works on a copy, so the signed document keeps scope.profile_id. Only the nested entry is
    // dropped; the top-level profile_id stays in the body.
    nlohmann::json body = document;
    body["scope"].erase("profile_id");
    body["signature"] = signature;
    body["signature_alg"] = "ES256";
    return body;
}

std::expected<SignedGrant, std::string> build_signed_grant(const crypto::DeviceKey& key,
                                                           const GrantInput& input,
                                                           const clock::Clock& clock) {
    if (input.plugin.empty() || input.tool.empty())
        return std::unexpected(std::string("plugin/tool required for session grant"));
    const std::uint64_t now = clock::unix_seconds(clock);
    const std::string created_at = clock::iso_now(clock);
    SignedGrant grant;
    grant.document = grant_document(input, now, created_at);
    auto signed_bytes = canonical::canonical_json(grant.document);
    if (!signed_bytes)
        return std::unexpected(std::move(signed_bytes.error()));
    // Stored before signing, because the next statement signs these stored bytes.
    grant.signed_bytes = std::move(*signed_bytes);
    grant.body = grant_request_body(grant.document, key.sign_raw(grant.signed_bytes));
    return grant;
}

} // namespace kestrovan::grant
