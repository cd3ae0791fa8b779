#pragma once
// The keychain on Linux: generic passwords as items of the Secret Service's
// default collection, found by this application's schema name and the
// attributes `service` and `account`; more than one match is an error.
// A Secret Service that is missing or locked is an error: nothing falls back
// to a file, and nothing asks the user to unlock.
#include "kestrovan/app/platform.hpp"

namespace kestrovan::platform {

class SecretServiceKeychain final : public app::Keychain {
public:
    std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                               std::string_view account) override;
    std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                         std::string_view secret) override;
    std::expected<void, std::string> remove(std::string_view service,
                                            std::string_view account) override;
    std::expected<void, std::string> reachable() override;
};

} // namespace kestrovan::platform
