#pragma once
// Enrollment from the application side: a fresh device key, the broker's two
// enrollment calls, and storing key, device token and metadata in the active
// session pack in one keychain write.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrovan::app {

class SecureStore;
class TransportFactory;

// What enrollment returns to the pages. `device_token` is empty when the
// record was rebuilt from stored metadata and no device token is stored.
struct EnrollUiResult {
    std::string device_id;
    std::string device_token;
    std::string token_expires_at;
    std::string profile_id;
    std::string identity_id;
    std::string enrollment_assurance;
    std::string host_instance;

    // Keys in record order; `device_token` only when not empty.
    nlohmann::ordered_json to_json() const;
    // Every key but `device_token` is required; a missing token reads as empty.
    static std::expected<EnrollUiResult, std::string> from_json_text(std::string_view text);
};

// The stored device metadata: the six members without the device token,
// compact, members sorted by name.
std::string device_meta_json(const EnrollUiResult& result);

std::expected<EnrollUiResult, std::string>
enroll_with_token(SecureStore& store, TransportFactory& transports, std::string_view origin,
                  std::string_view user_token, std::string_view label);

} // namespace kestrovan::app
