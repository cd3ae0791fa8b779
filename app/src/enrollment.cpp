// Enrollment from the application side.
#include "enrollment.hpp"

#include "enroll_record.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/base64url.hpp"
#include "kestrovan/crypto.hpp"
#include "kestrovan/enroll.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/text.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::app {

std::expected<EnrollRecord, std::string>
enroll_with_token(SecureStore& store, TransportFactory& transports, std::string_view origin,
                  std::string_view user_token, std::string_view label) {
    // The device is only enrolled once the keychain can keep its session.
    if (auto reachable = store.check_reachable(); !reachable)
        return std::unexpected(std::move(reachable.error()));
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
    EnrollRecord result = std::move(*response);
    const std::string meta = device_meta_json(result);
    auto stored = store.mutate_session([&](SessionPack& pack) {
        pack.wipe();
        pack.device_key_b64 = key_b64;
        pack.device_token = result.device_token;
        pack.device_meta = meta;
        pack.user_token = std::string(user_token);
        // The origin the broker was reached at: it passed the client's check.
        pack.origin = client.base();
    });
    text::wipe(key_b64);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    return result;
}

} // namespace kestrovan::app
