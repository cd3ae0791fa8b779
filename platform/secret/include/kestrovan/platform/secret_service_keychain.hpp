#pragma once
// The keychain on Linux: generic passwords as items of the Secret Service's
// default collection, found by this application's schema name and the
// attributes `service` and `account`; more than one match is an error.
// A missing Secret Service is an error; a locked default collection is asked
// to unlock (the keyring shows its own prompt) and is an error when it stays
// locked. A keyring without a default collection holds nothing of ours; it is
// asked to create one before anything is written, and says so in words when
// it cannot. Nothing falls back to a file.
#include "kestrovan/app/platform.hpp"

typedef struct _GCancellable GCancellable; // as GLib declares it

namespace kestrovan::platform {

class SecretServiceKeychain final : public app::Keychain {
public:
    SecretServiceKeychain();
    ~SecretServiceKeychain() override;
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                               std::string_view account) override;
    std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                         std::string_view secret) override;
    std::expected<void, std::string> remove(std::string_view service,
                                            std::string_view account) override;
    std::expected<void, std::string> reachable() override;
    std::expected<void, std::string> prepare() override;
    // Ends a wait for the unlock prompt, and skips the prompt from now on:
    // a locked keyring is then an error at once.
    void shut_down() override;

private:
    GCancellable* cancellable_;
};

} // namespace kestrovan::platform
