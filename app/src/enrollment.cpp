// Enrollment from the application side and the enrollment record.
#include "kestrovan/app/enrollment.hpp"

#include "kestrovan/app/fmt.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/base64url.hpp"
#include "kestrovan/crypto.hpp"
#include "kestrovan/enroll.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/text.hpp"

namespace kestrovan::app {

namespace {

struct Member {
    std::string_view key;
    std::string EnrollUiResult::*field;
};
// Record order.
constexpr Member kMembers[] = {
    {"device_id", &EnrollUiResult::device_id},
    {"device_token", &EnrollUiResult::device_token},
    {"token_expires_at", &EnrollUiResult::token_expires_at},
    {"profile_id", &EnrollUiResult::profile_id},
    {"identity_id", &EnrollUiResult::identity_id},
    {"enrollment_assurance", &EnrollUiResult::enrollment_assurance},
    {"host_instance", &EnrollUiResult::host_instance},
};

} // namespace

nlohmann::ordered_json EnrollUiResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& m : kMembers) {
        if (m.key == "device_token" && device_token.empty())
            continue;
        j[m.key] = this->*m.field;
    }
    return j;
}

std::expected<EnrollUiResult, std::string> EnrollUiResult::from_json_text(std::string_view text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(fmt("invalid JSON at byte {}", e.byte));
    }
    if (!j.is_object())
        return std::unexpected(std::string("expected a JSON object"));
    EnrollUiResult out;
    for (const auto& m : kMembers) {
        auto it = j.find(m.key);
        if (it == j.end()) {
            if (m.key == "device_token")
                continue;
            return std::unexpected(fmt("missing field `{}`", m.key));
        }
        if (!it->is_string())
            return std::unexpected(fmt("invalid type for `{}`: expected a string", m.key));
        out.*m.field = it->get<std::string>();
    }
    return out;
}

std::string device_meta_json(const EnrollUiResult& r) {
    // Members sorted by name; never the device token.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["device_id"] = r.device_id;
    j["enrollment_assurance"] = r.enrollment_assurance;
    j["host_instance"] = r.host_instance;
    j["identity_id"] = r.identity_id;
    j["profile_id"] = r.profile_id;
    j["token_expires_at"] = r.token_expires_at;
    return j.dump();
}

std::expected<EnrollUiResult, std::string>
enroll_with_token(SecureStore& store, TransportFactory& transports, std::string_view origin,
                  std::string_view user_token, std::string_view label) {
    http::DesktopClient client(origin, transports.make());
    crypto::DeviceKey key = crypto::DeviceKey::generate();
    auto response = enroll::enroll_device(client, user_token, key, label, "password_totp");
    if (!response)
        return std::unexpected(response.error().to_string());

    std::string key_b64;
    {
        crypto::DeviceSecret secret = key.to_secret_bytes(); // wiped at the end of this block
        key_b64 = base64url::encode(secret.bytes());
    }
    EnrollUiResult result{response->device_id,        response->device_token,
                          response->token_expires_at, response->profile_id,
                          response->identity_id,      response->enrollment_assurance,
                          response->host_instance};
    const std::string meta = device_meta_json(result);
    auto stored = store.mutate_session([&](SessionPack& pack) {
        pack.wipe();
        pack.device_key_b64 = key_b64;
        pack.device_token = result.device_token;
        pack.device_meta = meta;
        pack.user_token = std::string(user_token);
        pack.origin = std::string(text::trim(origin));
    });
    text::wipe(key_b64);
    if (!stored) {
        text::wipe(result.device_token);
        return std::unexpected(std::move(stored.error()));
    }
    return result;
}

} // namespace kestrovan::app
