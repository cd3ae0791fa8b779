// The session pack in the keychain, its cache, the migration and identities.
#include "kestrovan/app/memory_keychain.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/base64url.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace kestrovan::app {
namespace {

using Op = MemoryKeychain::Op;
// All items share this service and differ by account name alone, so a test that sets up or
// inspects an item names just the account.
constexpr std::string_view S = kKeychainService;

// A 32-byte key in the stored text form.
std::string key_b64() {
    // Thirty-two bytes encode to 43 characters without padding, the form load_device_key accepts.
    std::vector<std::uint8_t> bytes(32, 0x11);
    return base64url::encode(bytes);
}

// The keychain is declared first because the store is built on a reference to it: members are
// constructed in this order and destroyed in reverse. item() looks into the keychain directly,
// past the store's cache, so a test can tell what was written from what is only remembered.
struct Store {
    MemoryKeychain keychain;
    SecureStore store{keychain};
    std::optional<std::string> item(std::string_view account) { return keychain.peek(S, account); }
};

TEST(PackCodec, WritesAllFiveKeysInOrderAndReadsLeniently) {
    SessionPack pack;
    pack.user_token = "ut";
    pack.origin = "https://b.example";
    EXPECT_EQ(
        pack_to_json(pack).value(),
        R"({"device_key_b64":null,"device_token":null,"device_meta":null,"user_token":"ut","origin":"https://b.example"})");

    struct Case {
        std::string text;
        std::optional<std::string> error; // none: decodes
    };
    // Missing, null and unknown members decode, but a duplicate key is refused even inside an
    // unknown member. Errors give a position and never quote the text, which may hold a token. In
    // the nested case 21 bytes precede the brackets and the object is level 1, so the 128th
    // bracket opens level 129, at byte 21 + 128 = 149.
    const std::vector<Case> cases = {
        {R"({})", std::nullopt},
        {R"({"origin":"o","other":[1,2]})", std::nullopt},
        {R"({"origin":null,"user_token":"t"})", std::nullopt},
        {R"({"origin":"a","origin":"b"})", "duplicate key `origin`"},
        {R"({"other":{"x":1,"x":2}})", "duplicate key `x`"},
        {R"({"origin":5})", "invalid type for `origin`: expected a string or null"},
        {R"(["origin"])", "expected a JSON object"},
        {R"(not json "secret-token")", "invalid JSON at byte 2"},
        {R"({"origin":"o","deep":)" + std::string(200, '[') + "]}",
         "JSON nested deeper than 128 levels at byte 149"},
        {R"({"origin":1e400})", "invalid JSON: number out of range"},
    };
    for (const auto& c : cases) {
        auto r = pack_from_json(c.text);
        // A text that decodes against expectation yields the word decoded, so the comparison fails
        // without asking a successful result for its error.
        if (c.error)
            EXPECT_EQ(r ? std::string("decoded") : r.error(), *c.error) << c.text;
        else
            EXPECT_TRUE(r) << c.text << ": " << r.error();
    }
    auto round = pack_from_json(pack_to_json(pack).value());
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, pack);

    // empty() goes by length, so a value of blanks still counts as content here, although loading
    // the origin treats it as absent.
    SessionPack blanks;
    blanks.origin = "   ";
    EXPECT_FALSE(blanks.empty());
    blanks.origin = "";
    EXPECT_TRUE(blanks.empty());
}

TEST(SecureStore, TextThatIsNotJsonReadsAsSignedOutAndStaysUntilTheNextChange) {
    Store s;
    // The item is put before the first call on the store, since a loaded pack is cached and a
    // later put would go unseen.
    s.keychain.put(S, "active-session-v1", "{broken");
    EXPECT_EQ(s.store.load_origin().value(), std::nullopt);
    EXPECT_EQ(
        s.store.load_session().value().dump(),
        R"({"device":null,"has_device_key":false,"has_device_token":false,"has_user_token":false,"origin":null})");
    EXPECT_EQ(s.item("active-session-v1"), "{broken");
    EXPECT_EQ(s.keychain.calls("active-session-v1", Op::Set), 0u);

    // The change starts from an empty pack, so the unreadable text is replaced as a whole and the
    // other four members are written as null.
    ASSERT_TRUE(s.store.mutate_session([](SessionPack& p) { p.origin = "https://o"; }));
    EXPECT_EQ(
        s.item("active-session-v1"),
        R"({"device_key_b64":null,"device_token":null,"device_meta":null,"user_token":null,"origin":"https://o"})");
}

TEST(SecureStore, BlankValuesReadAsAbsentOthersExactlyAsStored) {
    Store s;
    // Blanks decide only whether a value is present. The token keeps its surrounding spaces,
    // because trimming would hand out something other than what was stored.
    s.keychain.put(S, "active-session-v1", R"({"origin":"   ","user_token":" t "})");
    EXPECT_EQ(s.store.load_origin().value(), std::nullopt);
    EXPECT_EQ(s.store.load_user_token().value(), " t ");
}

// An origin written by an older build is read the way the sign-in reads
// what the user types: without a scheme it is https; one the sign-in would
// refuse is an error, never handed to a call that carries a token.
TEST(SecureStore, StoredOriginsPassTheSignInCheckOnLoad) {
    const struct {
        const char* stored;
        const char* origin; // null: refused
    } cases[] = {
        {"https://b.example", "https://b.example"},
        {"b.example", "https://b.example"},
        {"b.example:443/", "https://b.example:443"},
        {"http://127.0.0.1:9090", "http://127.0.0.1:9090"},
        {"http://b.example", nullptr},
        {"https://user@b.example", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Each case needs its own store, because the first load fills the cache.
        Store s;
        SessionPack pack;
        pack.origin = c.stored;
        s.keychain.put(S, "active-session-v1", pack_to_json(pack).value());
        auto origin = s.store.load_origin();
        auto bundle = s.store.load_session();
        if (!c.origin) {
            ASSERT_FALSE(origin);
            EXPECT_TRUE(origin.error().starts_with("the stored broker address is not allowed ("))
                << origin.error();
            ASSERT_FALSE(bundle);
            // Both ways of reading the origin must refuse with the same text; a session bundle
            // that still loaded would pass on the address load_origin rejects.
            EXPECT_EQ(bundle.error(), origin.error());
            continue;
        }
        ASSERT_TRUE(origin) << origin.error();
        EXPECT_EQ(*origin, c.origin);
        ASSERT_TRUE(bundle) << bundle.error();
        EXPECT_EQ(bundle->at("origin"), c.origin);
        // Reading never rewrites the item.
        EXPECT_EQ(s.keychain.calls("active-session-v1", Op::Set), 0u);
    }
}

TEST(SecureStore, MigratesLegacyItemsOnceAndKeepsThemUntilSignOut) {
    Store s;
    // With no active-session-v1 item present, the first load gathers the older separate items into
    // one pack and writes it. The blank device token ends up as null.
    s.keychain.put(S, "host-origin", "https://legacy");
    s.keychain.put(S, "user-plane-token", "legacy-token");
    s.keychain.put(S, "device-token", "  "); // blank: absent
    EXPECT_EQ(s.store.load_origin().value(), "https://legacy");
    EXPECT_EQ(s.store.load_user_token().value(), "legacy-token");
    EXPECT_EQ(
        s.item("active-session-v1"),
        R"({"device_key_b64":null,"device_token":null,"device_meta":null,"user_token":"legacy-token","origin":"https://legacy"})");
    EXPECT_EQ(s.item("host-origin"), "https://legacy");
    // The second load was answered from the cache, so the older item was read once.
    EXPECT_EQ(s.keychain.calls("host-origin", Op::Get), 1u);

    // Identity snapshots survive sign-out; everything else goes.
    s.keychain.put(S, "identity-session-v1::alice", R"({"origin":"https://a"})");
    // Signing out has to remove the older items too. If they stayed, the next load would find no
    // pack, migrate them again and sign the user back in.
    ASSERT_TRUE(s.store.clear_all());
    EXPECT_EQ(s.keychain.accounts(S), std::vector<std::string>{"identity-session-v1::alice"});
    EXPECT_EQ(s.store.load_origin().value(), std::nullopt);
}

TEST(SecureStore, NoItemsLoadsAnEmptyPackWithoutWritingOrReadingAgain) {
    Store s;
    ASSERT_TRUE(s.store.ensure_loaded());
    EXPECT_EQ(s.store.load_origin().value(), std::nullopt);
    EXPECT_EQ(s.store.load_device_key().value().has_value(), false);
    // An empty result is cached like a full one: three loads make one read, and nothing is written
    // for a user who never signed in.
    EXPECT_EQ(s.keychain.calls("active-session-v1", Op::Get), 1u);
    EXPECT_EQ(s.keychain.calls("active-session-v1", Op::Set), 0u);
    EXPECT_TRUE(s.keychain.accounts(S).empty());
}

TEST(SecureStore, AFailedMigrationReadIsReportedAndRetriedWhole) {
    Store s;
    s.keychain.put(S, "host-origin", "https://legacy");
    // One unreadable item fails the whole load, although the origin itself could be read. Caching
    // or writing a partial pack would lose the device token for good.
    s.keychain.fail("device-token", Op::Get, "access denied");
    auto r = s.store.load_origin();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keychain get device-token: access denied");
    EXPECT_EQ(s.store.load_session().error(), "keychain get device-token: access denied");

    s.keychain.clear_failures();
    EXPECT_EQ(s.store.load_origin().value(), "https://legacy");
    // Two failed loads and the successful one each read the item, which shows that a failure is
    // not cached.
    EXPECT_EQ(s.keychain.calls("active-session-v1", Op::Get), 3u);
}

TEST(SecureStore, AnUnreachableKeychainIsReportedAsTheEntryNotTheItem) {
    Store s;
    // When the keychain cannot be reached at all, the error carries the prefix keychain entry and
    // no account name, the same for loading, changing, saving and deleting.
    s.keychain.fail_all("Secret Service unavailable: no such name");
    const std::string entry = "keychain entry: Secret Service unavailable: no such name";
    EXPECT_EQ(s.store.load_origin().error(), entry);
    EXPECT_EQ(s.store.mutate_session([](SessionPack& p) { p.origin = "https://o"; }).error(),
              entry);
    EXPECT_EQ(s.store.snapshot_active_to_identity("alice").error(), entry);
    EXPECT_EQ(s.store.delete_identity_slots("alice").error(), entry);

    // Reachable again, a failure of one item keeps the operation's prefix.
    s.keychain.clear_failures();
    s.keychain.fail("active-session-v1", Op::Get, "access denied");
    EXPECT_EQ(s.store.load_origin().error(), "keychain get active-session-v1: access denied");
}

TEST(SecureStore, DeviceKeyMustBeUnpaddedBase64url) {
    struct Case {
        std::string stored;
        std::string error_prefix; // empty: loads
    };
    // Blanks around the key are trimmed before decoding, but padding is refused. AAAA is valid
    // base64url yet decodes to 3 bytes, so it fails the separate length check. Only the start of
    // the decoder's message is compared.
    const std::vector<Case> cases = {
        {key_b64(), ""},
        {"  " + key_b64() + "\n", ""},
        {key_b64() + "=", "keychain key b64: "},
        {"AAAA", "device key must be 32 bytes"},
    };
    for (const auto& c : cases) {
        Store s;
        SessionPack p;
        p.device_key_b64 = c.stored;
        s.keychain.put(S, "active-session-v1", pack_to_json(p).value());
        auto key = s.store.load_device_key();
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(key) << key.error();
            EXPECT_TRUE(key->has_value());
        } else {
            ASSERT_FALSE(key) << c.stored;
            EXPECT_TRUE(key.error().starts_with(c.error_prefix)) << key.error();
        }
    }
}

TEST(SecureStore, SessionBundleFillsTheDeviceTokenFromTheKeychain) {
    // The members are stored alphabetically and expected back in another order, so the bundle is
    // built field by field and not copied from the stored text. The token itself does not appear,
    // only the flag that says it exists.
    const std::string meta =
        R"({"device_id":"d1","enrollment_assurance":"a","host_instance":"h","identity_id":"i","profile_id":"p","token_expires_at":"t"})";
    Store s;
    ASSERT_TRUE(s.store.mutate_session([&](SessionPack& p) {
        p.device_key_b64 = key_b64();
        p.device_token = "dev-token";
        p.device_meta = meta;
        p.origin = "https://o";
    }));
    EXPECT_EQ(
        s.store.load_session().value().dump(),
        R"({"device":{"device_id":"d1","token_expires_at":"t","profile_id":"p","identity_id":"i","enrollment_assurance":"a","host_instance":"h"},)"
        R"("has_device_key":true,"has_device_token":true,"has_user_token":false,"origin":"https://o"})");

    // The device record comes from the metadata alone and is the same without a token.
    ASSERT_TRUE(s.store.mutate_session([](SessionPack& p) { p.device_token.reset(); }));
    EXPECT_EQ(
        s.store.load_session().value()["device"].dump(),
        R"({"device_id":"d1","token_expires_at":"t","profile_id":"p","identity_id":"i","enrollment_assurance":"a","host_instance":"h"})");

    ASSERT_TRUE(
        s.store.mutate_session([](SessionPack& p) { p.device_meta = R"({"device_id":"d"})"; }));
    EXPECT_EQ(s.store.load_session().error(), "meta decode: missing field `token_expires_at`");

    // Metadata that is not a record is a decode error, never an exception.
    const std::pair<std::string, std::string> broken[] = {
        {"[13e33621e[5]", "meta decode: invalid JSON: number out of range"},
        {R"({"device_id":1e400})", "meta decode: invalid JSON: number out of range"},
        {std::string(5000, '{'), "meta decode: JSON nested deeper than 128 levels at byte 129"},
        {R"({"device_id":"tok-SECRET" x})", "meta decode: invalid JSON at byte 27"},
    };
    for (const auto& [text, error] : broken) {
        ASSERT_TRUE(s.store.mutate_session([&](SessionPack& p) { p.device_meta = text; }));
        EXPECT_EQ(s.store.load_session().error(), error) << text;
    }
}

TEST(SecureStore, AFailedWriteKeepsTheChangeInMemoryOnly) {
    MemoryKeychain keychain;
    {
        SecureStore store(keychain);
        ASSERT_TRUE(store.mutate_session([](SessionPack& p) { p.origin = "https://old"; }));
        keychain.fail("active-session-v1", Op::Set, "disk full");
        auto r = store.mutate_session([](SessionPack& p) { p.origin = "https://new"; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "keychain set active-session-v1: disk full");
        // The error reports the failed write, but the change is not rolled back: this store goes
        // on with the new origin, and only a fresh one sees the old.
        EXPECT_EQ(store.load_origin().value(), "https://new");
    }
    SecureStore restarted(keychain);
    EXPECT_EQ(restarted.load_origin().value(), "https://old");
}

TEST(SecureStore, AnExceptionInsideAChangePoisonsTheCacheLock) {
    Store s;
    EXPECT_THROW((void)s.store.mutate_session([](SessionPack&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // The exception reaches the caller, and from then on loading, signing out and saving all
    // return this error, since the change may have stopped halfway through the pack.
    for (auto r : {s.store.load_origin().error(), s.store.clear_all().error(),
                   s.store.snapshot_active_to_identity("a").error()})
        EXPECT_EQ(r, "keychain cache lock poisoned");
}

TEST(SecureStore, SignOutIgnoresDeleteFailures) {
    Store s;
    s.keychain.put(S, "active-session-v1", R"({"origin":"https://o"})");
    s.keychain.put(S, "device-token", "legacy");
    // A failed delete neither fails the sign-out nor stops it: the remaining items are still
    // removed and the cached pack is emptied.
    s.keychain.fail("active-session-v1", Op::Remove, "locked");
    ASSERT_TRUE(s.store.clear_all());
    EXPECT_EQ(s.store.load_origin().value(), std::nullopt);
    EXPECT_FALSE(s.item("device-token"));
}

TEST(Identities, IdRules) {
    // Ids are trimmed first. A single colon is allowed, but a double one separates the slot name
    // from the id and is refused inside it, as are slashes.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"alice", "identity-session-v1::alice"},
        {"  alice\t", "identity-session-v1::alice"},
        {"a:b:c", "identity-session-v1::a:b:c"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"a::b", std::nullopt},
        {"::", std::nullopt},
        {"a/b", std::nullopt},
        {"../x", std::nullopt},
    };
    for (const auto& [id, account] : cases) {
        auto r = identity_pack_account(id);
        if (account)
            EXPECT_EQ(r.value(), *account) << id;
        else
            EXPECT_EQ(r.error(), "invalid identity id for keychain slot") << id;
    }
}

TEST(Identities, SwitchingSavesAndRestoresWholePacks) {
    Store s;
    ASSERT_TRUE(s.store.mutate_session([](SessionPack& p) {
        p.origin = "https://a";
        p.user_token = "ta";
    }));
    ASSERT_TRUE(s.store.snapshot_active_to_identity(" alice "));
    // Kept to compare the stored text later. The id was given with blanks around it, and the
    // account name has none.
    const auto alice = s.item("identity-session-v1::alice");
    ASSERT_TRUE(alice);

    // Activating an identity without a snapshot signs out.
    ASSERT_TRUE(s.store.activate_identity("bob"));
    EXPECT_FALSE(s.item("active-session-v1"));
    EXPECT_EQ(s.store.load_session().value()["has_user_token"], false);

    // A snapshot taken while signed out removes that identity's snapshot.
    s.keychain.put(S, "identity-session-v1::bob", R"({"origin":"https://b"})");
    // The active pack is empty after switching to bob, so there is nothing to save, and leaving
    // the old snapshot would bring back a session that had ended.
    ASSERT_TRUE(s.store.snapshot_active_to_identity("bob"));
    EXPECT_FALSE(s.item("identity-session-v1::bob"));

    ASSERT_TRUE(s.store.activate_identity("alice"));
    EXPECT_EQ(s.store.load_origin().value(), "https://a");
    EXPECT_EQ(s.item("active-session-v1"), alice);
    EXPECT_EQ(s.item("identity-session-v1::alice"), alice) << "the snapshot stays after activation";

    // Deleting the active account's snapshot leaves the session working.
    s.keychain.put(S, "device-token::alice", "old");
    // alicex begins with alice, so this item catches a delete that matches by prefix instead of by
    // the exact id.
    s.keychain.put(S, "device-token::alicex", "other");
    ASSERT_TRUE(s.store.delete_identity_slots("alice"));
    EXPECT_FALSE(s.item("identity-session-v1::alice"));
    EXPECT_FALSE(s.item("device-token::alice"));
    EXPECT_TRUE(s.item("device-token::alicex"));
    // The active session is a copy of its own and does not depend on the snapshot it came from.
    EXPECT_EQ(s.store.load_user_token().value(), "ta");
}

TEST(Identities, AFailedActivationChangesNothing) {
    Store s;
    ASSERT_TRUE(s.store.mutate_session([](SessionPack& p) { p.origin = "https://a"; }));
    const auto active = s.item("active-session-v1");

    // A snapshot that does not decode is an error, unlike an active item that is not JSON, which
    // reads as signed out. Activating it as empty would end the current session.
    s.keychain.put(S, "identity-session-v1::broken", R"({"origin":"x","origin":"y"})");
    EXPECT_EQ(s.store.activate_identity("broken").error(),
              "session pack decode: duplicate key `origin`");

    s.keychain.put(S, "identity-session-v1::bob", R"({"origin":"https://b"})");
    s.keychain.fail("active-session-v1", Op::Set, "denied");
    EXPECT_EQ(s.store.activate_identity("bob").error(), "keychain set active-session-v1: denied");

    EXPECT_EQ(s.item("active-session-v1"), active);
    // The cache still holds the earlier pack after the failed write. This differs from
    // mutate_session, which keeps its change in memory when the write fails.
    EXPECT_EQ(s.store.load_origin().value(), "https://a");
}

} // namespace
} // namespace kestrovan::app
