/*
 * Hands out a libsecret-backed keychain; construction contacts no service, so failures surface on
 * later calls.
 */
#include "kestrovan/platform/secret_service_keychain.hpp"
#include "kestrovan/platform/system_services.hpp"

namespace kestrovan::platform {

std::expected<std::unique_ptr<app::Keychain>, std::string> make_system_keychain() {
    return std::make_unique<SecretServiceKeychain>();
}

} // namespace kestrovan::platform
