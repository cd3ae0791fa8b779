#pragma once
// Device enrollment with the broker: proves possession of a fresh device key
// for the signed-in identity and registers its public key.
#include "kestrovan/crypto.hpp"
#include "kestrovan/http.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::enroll {

// The operating system this build runs on, as the broker records it.
inline constexpr std::string_view kPlatform = "linux";

// Body of POST /v1/user/devices/enroll; absent optional members are left out.
struct DeviceEnrollRequest {
    std::string public_key_spki_b64;
    std::string pop_signature;
    std::optional<std::string> device_label;
    std::optional<std::string> platform;
    std::optional<std::string> step_up;
    bool enclave_backed = false;

    nlohmann::ordered_json to_json() const;
    bool operator==(const DeviceEnrollRequest&) const = default;
};

// Answer of the enroll call; every member is required. The device token is
// wiped when the record is released.
struct DeviceEnrollResponse {
    std::string device_id;
    std::string device_token;
    std::string token_expires_at;
    std::string profile_id;
    std::string identity_id;
    std::string enrollment_assurance;
    std::string host_instance;

    static std::expected<DeviceEnrollResponse, std::string> from_json(const nlohmann::json& j);

    DeviceEnrollResponse() = default;
    DeviceEnrollResponse(const DeviceEnrollResponse&) = default;
    DeviceEnrollResponse(DeviceEnrollResponse&&) noexcept = default;
    DeviceEnrollResponse& operator=(const DeviceEnrollResponse&) = default;
    DeviceEnrollResponse& operator=(DeviceEnrollResponse&&) noexcept = default;
    ~DeviceEnrollResponse();
    bool operator==(const DeviceEnrollResponse&) const = default;
};

// Reads the user session, signs the proof over the trimmed identity id and
// the public key text, and registers the key. A blank identity id stops with
// the decode error "user session missing identity_id" before the enroll call.
std::expected<DeviceEnrollResponse, http::DesktopClientError>
enroll_device(http::DesktopClient& client, std::string_view user_token,
              const crypto::DeviceKey& key, std::string_view label, std::string_view step_up);

} // namespace kestrovan::enroll
