/*
 * Enrols a device in two calls that carry the same user token: a GET of the user session for the
 * identity id, then a POST of the public key with a signature tying that key to the id. A failure
 * in the first call ends the flow before anything is signed. The request turns itself into JSON,
 * the reply is read field by field from JSON, and the token it brings is wiped when the reply
 * object is destroyed.
 */
#include "kestrovan/enroll.hpp"

#include "json_fields.hpp"
#include "kestrovan/crypto.hpp"
#include "kestrovan/endpoints.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/records.hpp"
#include "kestrovan/text.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::enroll {

nlohmann::ordered_json DeviceEnrollRequest::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["public_key_spki_b64"] = public_key_spki_b64;
    j["pop_signature"] = pop_signature;
    // An unset optional leaves its key out altogether instead of sending null; one set to an empty
    // string is still sent.
    if (device_label)
        j["device_label"] = *device_label;
    if (platform)
        j["platform"] = *platform;
    if (step_up)
        j["step_up"] = *step_up;
    j["enclave_backed"] = enclave_backed;
    return j;
}

DeviceEnrollResponse::~DeviceEnrollResponse() {
    text::wipe(device_token);
}

std::expected<DeviceEnrollResponse, std::string>
DeviceEnrollResponse::from_json(const nlohmann::json& j) {
    auto r = json_fields::Reader::of(j);
    if (!r)
        return std::unexpected(r.error());
    DeviceEnrollResponse d;
    KESTROVAN_READ(d.device_id, r->required_string("device_id"));
    KESTROVAN_READ(d.device_token, r->required_string("device_token"));
    KESTROVAN_READ(d.token_expires_at, r->required_string("token_expires_at"));
    KESTROVAN_READ(d.profile_id, r->required_string("profile_id"));
    KESTROVAN_READ(d.identity_id, r->required_string("identity_id"));
    KESTROVAN_READ(d.enrollment_assurance, r->required_string("enrollment_assurance"));
    KESTROVAN_READ(d.host_instance, r->required_string("host_instance"));
    return d;
}

std::expected<DeviceEnrollResponse, http::DesktopClientError>
enroll_device(http::DesktopClient& client, std::string_view user_token,
              const crypto::DeviceKey& key, std::string_view label, std::string_view step_up) {
    auto session = client.get_json<records::UserSession>(endpoints::kUserSession, user_token);
    if (!session)
        return std::unexpected(std::move(session.error()));
    // The broker rebuilds the proof message from the trimmed id.
    const std::string identity(text::trim(session->identity_id));
    // Tested after trimming, so an id made only of whitespace is also turned away here.
    if (identity.empty())
        return std::unexpected(
            http::DesktopClientError::decode("user session missing identity_id"));

    DeviceEnrollRequest request;
    request.public_key_spki_b64 = key.public_key_spki_b64();
    // The signed text contains the same key string that the request carries, so
    // public_key_spki_b64 must be filled in first.
    request.pop_signature = key.sign_enroll_pop(identity, request.public_key_spki_b64);
    // All three optionals are set on this path, so an empty label or step_up goes out as an empty
    // string.
    request.device_label = std::string(label);
    request.platform = std::string(kPlatform);
    request.step_up = std::string(step_up);
    request.enclave_backed = false; // the key is made in software and kept in the keychain
    return client.json_method<DeviceEnrollResponse>("POST", endpoints::kUserDevicesEnroll,
                                                    user_token, request.to_json());
}

} // namespace kestrovan::enroll
