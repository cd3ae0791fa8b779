#pragma once
// The secure store: the keychain items of the session, the session pack and
// its one in-memory copy, the migration from per-value items, sign-out, and
// identity snapshots for switching accounts.
#include "kestrovan/app/lock.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/crypto.hpp"

#include <array>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::app {

inline constexpr std::string_view kKeychainService = "ca.kestrovan.desktop";
inline constexpr std::string_view kActiveSessionAccount = "active-session-v1";
inline constexpr std::string_view kIdentityAccountPrefix = "identity-session-v1::";
// The per-value items of the older layout, in the order they are read and deleted.
inline constexpr std::array<std::string_view, 5> kLegacyAccounts = {
    "device-p256-key", "device-token", "device-meta-json", "user-plane-token", "host-origin"};

// The five stored session values. Secret texts are wiped when released.
struct SessionPack {
    std::optional<std::string> device_key_b64;
    std::optional<std::string> device_token;
    std::optional<std::string> device_meta;
    std::optional<std::string> user_token;
    std::optional<std::string> origin;

    // Every field absent or the empty string (blanks do not count as empty).
    bool empty() const;
    void wipe();

    SessionPack() = default;
    // Move-only, so that no stray copy of the secrets outlives the pack.
    SessionPack(const SessionPack&) = delete;
    SessionPack& operator=(const SessionPack&) = delete;
    SessionPack(SessionPack&&) noexcept = default;
    SessionPack& operator=(SessionPack&&) noexcept = default;
    ~SessionPack() { wipe(); }
    bool operator==(const SessionPack&) const = default;
};

// Compact JSON, the five keys in field order, absent fields as null.
std::expected<std::string, std::string> pack_to_json(const SessionPack& pack);
// Accepts an object whose five keys may be missing or null; other keys are
// ignored; a repeated key or text that is not JSON is an error.
std::expected<SessionPack, std::string> pack_from_json(std::string_view text);

// The account of an identity's snapshot, or "invalid identity id for keychain slot".
std::expected<std::string, std::string> identity_pack_account(std::string_view identity_id);

class SecureStore {
public:
    explicit SecureStore(Keychain& keychain) : keychain_(keychain) {}
    SecureStore(const SecureStore&) = delete;
    SecureStore& operator=(const SecureStore&) = delete;

    // Keychain primitives for one account of the service; errors carry the
    // operation and account as prefix. `keychain_get` reads blank text as none.
    std::expected<std::optional<std::string>, std::string> keychain_get(std::string_view account);
    std::expected<void, std::string> keychain_set(std::string_view account, std::string_view text);
    std::expected<void, std::string> keychain_delete(std::string_view account);

    std::expected<void, std::string> ensure_loaded();
    // Asks the keychain itself, past the cache, whether the session's item
    // can be reached now (a locked keyring is asked to unlock).
    std::expected<void, std::string> check_reachable();

    // Absent, empty or blank values read as none; others exactly as stored,
    // except the origin, which is read as the sign-in reads a typed address
    // (an error when the sign-in would refuse it). The tokens come as
    // self-wiping secrets.
    std::expected<std::optional<std::string>, std::string> load_origin();
    std::expected<std::optional<SecretText>, std::string> load_user_token();
    std::expected<std::optional<SecretText>, std::string> load_device_token();
    std::expected<std::optional<std::string>, std::string> load_device_meta_json();
    std::expected<std::optional<crypto::DeviceKey>, std::string> load_device_key();

    // Applies `change` to the cached pack and writes the whole pack. The cache
    // keeps the change even when the write fails.
    std::expected<void, std::string>
    mutate_session(const std::function<void(SessionPack&)>& change);

    // Sign-out: deletes the active and legacy items (failures ignored) and
    // leaves an empty, loaded cache. Identity snapshots stay.
    std::expected<void, std::string> clear_all();

    // The `SessionBundle` record of `load_session`.
    std::expected<nlohmann::ordered_json, std::string> load_session();

    std::expected<void, std::string> snapshot_active_to_identity(std::string_view identity_id);
    std::expected<void, std::string> activate_identity(std::string_view identity_id);
    std::expected<void, std::string> delete_identity_slots(std::string_view identity_id);

private:
    using Field = std::optional<std::string> SessionPack::*;
    std::expected<std::optional<std::string>, std::string> load_field(Field field);
    std::expected<std::optional<SecretText>, std::string> load_secret(Field field);
    std::expected<void, std::string> load_locked(std::optional<SessionPack>& cache);

    Keychain& keychain_;
    // The in-memory copy of the pack: nullopt until loaded.
    PoisonLock<std::optional<SessionPack>> cache_{"keychain cache lock poisoned"};
};

} // namespace kestrovan::app
