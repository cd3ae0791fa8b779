// The session pack in the keychain, its in-memory cache and identity snapshots.
#include "kestrovan/app/secure_store.hpp"

#include "enroll_record.hpp"
#include "fmt.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/base64url.hpp"
#include "kestrovan/crypto.hpp"
#include "kestrovan/json_text.hpp"
#include "kestrovan/oauth.hpp"
#include "kestrovan/text.hpp"
#include "page_records.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::app {

namespace {

// The "empty or blank counts as absent" rule of the stored values.
bool is_blank(std::string_view value) {
    return text::trim(value).empty();
}

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
    if (!value || is_blank(*value))
        return std::nullopt;
    return value;
}

using json = nlohmann::json;

struct PackField {
    std::string_view key;
    std::optional<std::string> SessionPack::*member;
};
// The keys are the stored format: pack_from_json() ignores a key it does not know, so after a
// rename saved values would read as unset. The order matters too, because load_locked() pairs
// entry i with kLegacyAccounts[i].
constexpr PackField kPackFields[] = {
    {"device_key_b64", &SessionPack::device_key_b64},
    {"device_token", &SessionPack::device_token},
    {"device_meta", &SessionPack::device_meta},
    {"user_token", &SessionPack::user_token},
    {"origin", &SessionPack::origin},
};

// Parses JSON text, rejecting an object key that occurs twice at any depth.
// Error texts never quote the input: it holds tokens.
std::expected<json, std::string> parse_strict(std::string_view text) {
    // One set of keys for each object still open, innermost last, so different objects may use the
    // same key. {"a":{"b":1},"b":2} passes, because the inner set is dropped before the outer b is
    // seen; {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case json::parse_event_t::key:
            if (!open_objects.empty() && parsed.is_string() &&
                !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
                duplicate = parsed.get<std::string>();
            break;
        default:
            break;
        }
        return true;
    };
    auto value = json_text::parse(text, callback);
    if (value && duplicate)
        return std::unexpected(fmt("duplicate key `{}`", *duplicate));
    return value;
}

// Goes through references to the strings inside j, since wiping copies would leave the originals.
// Only direct members are visited, which covers a pack, as it is written as one flat object.
void wipe_json_strings(nlohmann::ordered_json& j) {
    for (auto& el : j)
        if (el.is_string())
            text::wipe(el.get_ref<std::string&>());
}

// The failure of one keychain operation, or "keychain entry: " when the
// keychain itself cannot be reached.
std::string keychain_error(Keychain& keychain, std::string_view op, std::string_view account,
                           std::string_view text) {
    // Asked only after an operation has failed: if the keychain cannot be reached, that cause is
    // reported in place of the operation's own text.
    if (auto reached = keychain.reachable(); !reached)
        return "keychain entry: " + reached.error();
    return fmt("keychain {} {}: {}", op, account, text);
}

} // namespace

// ---- SessionPack ----

bool SessionPack::empty() const {
    // A member that is present but holds an empty string counts as nothing; one that holds only
    // spaces does not. Snapshot and activation use the answer to choose between writing a keychain
    // item and deleting it.
    for (const auto& f : kPackFields)
        if ((this->*f.member) && !(this->*f.member)->empty())
            return false;
    return true;
}

void SessionPack::wipe() {
    for (const auto& f : kPackFields)
        if (auto& v = this->*f.member)
            text::wipe(*v);
}

// Writes all five keys in the order of kPackFields, with null for an unset member. The result
// holds the key and the tokens as plain text, so callers wipe it after use.
std::expected<std::string, std::string> pack_to_json(const SessionPack& pack) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : kPackFields) {
        const auto& v = pack.*f.member;
        j[f.key] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    }
    std::expected<std::string, std::string> out;
    // dump() throws on text that is not UTF-8. The error is kept in out and not returned from the
    // catch, so that the wipe below runs in both cases.
    try {
        out = j.dump();
    } catch (const nlohmann::ordered_json::exception&) {
        out = std::unexpected(std::string("a field is not valid UTF-8 text"));
    }
    wipe_json_strings(j);
    return out;
}

std::expected<SessionPack, std::string> pack_from_json(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    json& j = *parsed;
    if (!j.is_object())
        return std::unexpected(std::string("expected a JSON object"));
    SessionPack pack;
    // A wrong type is recorded here and ends the loop, but the return waits until the parsed
    // strings are wiped. A missing key and a null both leave the member unset.
    std::optional<std::string> error;
    for (const auto& f : kPackFields) {
        auto it = j.find(f.key);
        if (it == j.end() || it->is_null())
            continue;
        if (!it->is_string()) {
            error = fmt("invalid type for `{}`: expected a string or null", f.key);
            break;
        }
        pack.*f.member = it->get<std::string>();
    }
    for (auto& [key, value] : j.items())
        if (value.is_string())
            text::wipe(value.get_ref<std::string&>());
    if (error)
        return std::unexpected(std::move(*error));
    return pack;
}

// The id is trimmed, then refused if it is empty or contains "::" or "/". Older slots are named
// account::id, as delete_identity_slots() builds them, so "::" inside an id would make such a name
// ambiguous. " u1 " gives the prefix followed by u1; "a::b" gives an error.
std::expected<std::string, std::string> identity_pack_account(std::string_view identity_id) {
    auto t = text::trim(identity_id);
    if (t.empty() || t.find("::") != std::string_view::npos ||
        t.find('/') != std::string_view::npos)
        return std::unexpected(std::string("invalid identity id for keychain slot"));
    return std::string(kIdentityAccountPrefix) + std::string(t);
}

// ---- keychain primitives ----

std::expected<std::optional<std::string>, std::string>
SecureStore::keychain_get(std::string_view account) {
    // An error means that the keychain failed, an empty optional that there is no item or only a
    // blank one. load_locked() relies on the difference: only the second lets it go on to the
    // older layout.
    auto r = keychain_.get(kKeychainService, account);
    if (!r)
        return std::unexpected(keychain_error(keychain_, "get", account, r.error()));
    if (!*r || is_blank(**r)) {
        if (*r)
            text::wipe(**r);
        return std::optional<std::string>{};
    }
    return std::move(*r);
}

std::expected<void, std::string> SecureStore::keychain_set(std::string_view account,
                                                           std::string_view text) {
    auto r = keychain_.set(kKeychainService, account, text);
    if (!r)
        return std::unexpected(keychain_error(keychain_, "set", account, r.error()));
    return {};
}

std::expected<void, std::string> SecureStore::keychain_delete(std::string_view account) {
    auto r = keychain_.remove(kKeychainService, account);
    if (!r)
        return std::unexpected(keychain_error(keychain_, "delete", account, r.error()));
    return {};
}

// ---- cache ----

std::expected<void, std::string> SecureStore::load_locked(std::optional<SessionPack>& cache) {
    // Once the cache is filled, the keychain is not read again here. An error below leaves the
    // cache empty, so the next call tries again.
    if (cache)
        return {};
    auto active = keychain_get(kActiveSessionAccount);
    if (!active)
        return std::unexpected(std::move(active.error()));
    if (*active) {
        // An unreadable pack counts as signed out; the item stays as it is
        // until the next change rewrites it.
        auto pack = pack_from_json(**active);
        text::wipe(**active);
        cache = pack ? std::move(*pack) : SessionPack{};
        return {};
    }
    // Older layout: one item per value. Read all five before deciding.
    SessionPack pack;
    // A failed read has to stop the migration: a pack made of only some items would be written as
    // the active one, and once that exists the older items are no longer read. They are not
    // deleted here; clear_all() does that.
    for (std::size_t i = 0; i < kLegacyAccounts.size(); ++i) {
        auto value = keychain_get(kLegacyAccounts[i]);
        if (!value)
            return std::unexpected(std::move(value.error()));
        pack.*kPackFields[i].member = std::move(*value);
    }
    if (!pack.empty()) {
        // A failed write is ignored: the next start migrates again.
        if (auto text = pack_to_json(pack)) {
            (void)keychain_set(kActiveSessionAccount, *text);
            text::wipe(*text);
        }
    }
    cache = std::move(pack);
    return {};
}

std::expected<void, std::string> SecureStore::check_reachable() {
    if (auto prepared = keychain_.prepare(); !prepared)
        return std::unexpected(std::move(prepared.error()));
    auto active = keychain_get(kActiveSessionAccount);
    if (!active)
        return std::unexpected(std::move(active.error()));
    if (*active)
        text::wipe(**active);
    return {};
}

std::expected<void, std::string> SecureStore::ensure_loaded() {
    // with() puts the callback's result in an expected of its own. The check on r is for with()
    // itself; *r is what load_locked() answered.
    auto r = cache_.with([&](std::optional<SessionPack>& cache) { return load_locked(cache); });
    if (!r)
        return std::unexpected(std::move(r.error()));
    return *r;
}

std::expected<std::optional<std::string>, std::string> SecureStore::load_field(Field field) {
    if (auto loaded = ensure_loaded(); !loaded)
        return std::unexpected(std::move(loaded.error()));
    // A second, separate visit to the cache, so it is tested again and not assumed to be filled.
    // The caller gets a copy, which is its own to wipe if the value is secret.
    auto copy = cache_.with([&](std::optional<SessionPack>& cache) -> std::optional<std::string> {
        if (!cache)
            return std::nullopt;
        return non_blank((*cache).*field);
    });
    if (!copy)
        return std::unexpected(std::move(copy.error()));
    return std::move(*copy);
}

std::expected<std::optional<SecretText>, std::string> SecureStore::load_secret(Field field) {
    auto value = load_field(field);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (!*value)
        return std::optional<SecretText>{};
    return std::optional<SecretText>{SecretText(std::move(**value))};
}

std::expected<std::optional<std::string>, std::string> SecureStore::load_origin() {
    auto stored = load_field(&SessionPack::origin);
    if (!stored || !*stored)
        return stored;
    // Older builds may have stored an address as typed. It is read the way
    // the sign-in reads one (no scheme: https); one the sign-in refuses is
    // never handed to a call that carries a token.
    auto origin = oauth::origin_from_broker_url(**stored);
    if (!origin)
        return std::unexpected("the stored broker address is not allowed (" +
                               origin.error().to_string() + "); sign out and sign in again");
    return std::optional<std::string>(std::move(*origin));
}
std::expected<std::optional<SecretText>, std::string> SecureStore::load_user_token() {
    return load_secret(&SessionPack::user_token);
}
std::expected<std::optional<SecretText>, std::string> SecureStore::load_device_token() {
    return load_secret(&SessionPack::device_token);
}
std::expected<std::optional<std::string>, std::string> SecureStore::load_device_meta_json() {
    return load_field(&SessionPack::device_meta);
}

std::expected<std::optional<crypto::DeviceKey>, std::string> SecureStore::load_device_key() {
    auto text = load_field(&SessionPack::device_key_b64);
    if (!text)
        return std::unexpected(std::move(text.error()));
    if (!*text)
        return std::optional<crypto::DeviceKey>{};
    auto bytes = base64url::decode(text::trim(**text));
    // The text is wiped before the decoding result is checked, and the raw bytes below before the
    // key is checked, so an early return does not skip either wipe.
    text::wipe(**text);
    if (!bytes)
        return std::unexpected("keychain key b64: " + bytes.error());
    auto key = crypto::DeviceKey::from_secret_bytes(*bytes);
    crypto::secure_wipe(bytes->data(), bytes->size());
    if (!key)
        return std::unexpected(std::move(key.error()));
    return std::optional<crypto::DeviceKey>{std::move(*key)};
}

std::expected<void, std::string>
SecureStore::mutate_session(const std::function<void(SessionPack&)>& change) {
    // Loaded first, because the write below stores all five members: a change to one of them on an
    // unloaded cache would replace the other four with null.
    if (auto loaded = ensure_loaded(); !loaded)
        return loaded;
    auto r =
        cache_.with([&](std::optional<SessionPack>& cache) -> std::expected<void, std::string> {
            if (!cache)
                cache.emplace();
            change(*cache);
            auto text = pack_to_json(*cache);
            if (!text)
                return std::unexpected("session pack encode: " + text.error());
            auto written = keychain_set(kActiveSessionAccount, *text);
            text::wipe(*text);
            return written;
        });
    if (!r)
        return std::unexpected(std::move(r.error()));
    return *r;
}

std::expected<void, std::string> SecureStore::clear_all() {
    return cache_.with([&](std::optional<SessionPack>& cache) {
        (void)keychain_delete(kActiveSessionAccount);
        // Without this, the next start would find no active item, migrate the older ones and sign
        // the user in again.
        for (auto account : kLegacyAccounts)
            (void)keychain_delete(account);
        // An empty pack, not an empty optional: the cache then counts as loaded, and the next read
        // answers signed out without asking the keychain.
        cache = SessionPack{};
    });
}

// Gathers the session for the page. The key and the two tokens loaded here are reduced to whether
// they exist, while the origin goes out as text, or as null if there is none. The first load that
// fails ends the call with its error.
std::expected<nlohmann::ordered_json, std::string> SecureStore::load_session() {
    auto key = load_device_key();
    if (!key)
        return std::unexpected(std::move(key.error()));
    auto device_token = load_device_token();
    if (!device_token)
        return std::unexpected(std::move(device_token.error()));
    auto user_token = load_user_token();
    if (!user_token)
        return std::unexpected(std::move(user_token.error()));
    auto origin = load_origin();
    if (!origin)
        return std::unexpected(std::move(origin.error()));
    auto meta = load_device_meta_json();
    if (!meta)
        return std::unexpected(std::move(meta.error()));

    nlohmann::ordered_json device = nullptr;
    if (*meta) {
        auto record = enroll_record_from_json_text(**meta);
        if (!record)
            return std::unexpected("meta decode: " + record.error());
        device = page_enrollment_json(*record);
    }
    return SessionBundle{std::move(device), key->has_value(), device_token->has_value(),
                         user_token->has_value(),
                         *origin ? nlohmann::ordered_json(**origin) : nlohmann::ordered_json()}
        .to_json();
}

// ---- identities ----

std::expected<void, std::string>
SecureStore::snapshot_active_to_identity(std::string_view identity_id) {
    if (auto loaded = ensure_loaded(); !loaded)
        return loaded;
    auto account = identity_pack_account(identity_id);
    if (!account)
        return std::unexpected(std::move(account.error()));
    // Encoded under the lock: the pack is never copied. None for an empty pack.
    using Encoded = std::expected<std::optional<std::string>, std::string>;
    // Three layers come back: the expected of with(), the one of pack_to_json() and the optional.
    // For an empty pack the first two succeed and the optional is empty; otherwise ***encoded is
    // the text.
    auto encoded = cache_.with([](std::optional<SessionPack>& cache) -> Encoded {
        if (!cache || cache->empty())
            return std::nullopt;
        return pack_to_json(*cache);
    });
    if (!encoded)
        return std::unexpected(std::move(encoded.error()));
    if (!*encoded)
        return std::unexpected("session pack encode: " + encoded->error());
    // Deleted, so that a snapshot taken while signed out does not leave an earlier session in the
    // slot for activate_identity() to bring back.
    if (!**encoded)
        return keychain_delete(*account);
    auto written = keychain_set(*account, ***encoded);
    text::wipe(***encoded);
    return written;
}

// Does not save the session it replaces: call snapshot_active_to_identity() first if that one has
// to be kept. An identity without a stored pack gives an empty one, so the active item is deleted
// and the cache reads as signed out.
std::expected<void, std::string> SecureStore::activate_identity(std::string_view identity_id) {
    auto account = identity_pack_account(identity_id);
    if (!account)
        return std::unexpected(std::move(account.error()));
    auto stored = keychain_get(*account);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    SessionPack pack;
    if (*stored) {
        auto decoded = pack_from_json(**stored);
        text::wipe(**stored);
        // Unlike in load_locked(), an unreadable pack is an error here, and it is found before the
        // active item is touched.
        if (!decoded)
            return std::unexpected("session pack decode: " + decoded.error());
        pack = std::move(*decoded);
    }
    auto text = pack_to_json(pack);
    if (!text)
        return std::unexpected("session pack encode: " + text.error());
    auto written = pack.empty() ? keychain_delete(kActiveSessionAccount)
                                : keychain_set(kActiveSessionAccount, *text);
    text::wipe(*text);
    if (!written)
        return written;
    // Comes last, so that a failed write or delete leaves the cache on the session that was active
    // before.
    return cache_.with([&](std::optional<SessionPack>& cache) { cache = std::move(pack); });
}

std::expected<void, std::string> SecureStore::delete_identity_slots(std::string_view identity_id) {
    auto account = identity_pack_account(identity_id);
    if (!account)
        return std::unexpected(std::move(account.error()));
    // A failure to remove the pack is reported, while the older slots, one for each value, are
    // removed as far as possible. The id has passed the check above, so it is only trimmed again:
    // for " u1 " each older slot is its account name followed by ::u1.
    if (auto removed = keychain_delete(*account); !removed)
        return removed;
    auto t = std::string(text::trim(identity_id));
    for (auto legacy : kLegacyAccounts)
        (void)keychain_delete(std::string(legacy) + "::" + t);
    return {};
}

} // namespace kestrovan::app
