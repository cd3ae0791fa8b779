// The keychain and the secure store over a real Secret Service. Needs the
// harness of scripts/with-keyring; outside it every test is skipped visibly.
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/platform/secret_service_keychain.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace kestrovan::platform {
namespace {

// S.data() is handed to libsecret below as a plain C string, so the constant behind this view has
// to end in a null byte.
constexpr std::string_view S = app::kKeychainService;

// A schema of two string attributes, `service` and `account`.
SecretSchema schema_named(const char* name, SecretSchemaFlags flags = SECRET_SCHEMA_NONE) {
    // The attribute list ends at the entry whose name is null; the zero and nulls after it fill
    // the struct's reserved fields. The schema keeps the pointer to `name`, not a copy, which is
    // why callers pass a literal.
    return {name,
            flags,
            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
            0,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr};
}

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only a null from getenv is tested, so a variable set to an empty string counts as set.
        // Skipping in SetUp also keeps the test body from running.
        if (!std::getenv("KESTROVAN_KEYRING_HARNESS"))
            GTEST_SKIP() << "no Secret Service harness: run through scripts/with-keyring";
        if (std::getenv("KESTROVAN_KEYRING_NO_DEFAULT"))
            GTEST_SKIP() << "a keyring without a default collection";
    }
    SecretServiceKeychain keychain;
};

// A keyring daemon that has never created a collection: the `default` alias
// names none. Run with KESTROVAN_KEYRING_NO_DEFAULT=1 scripts/with-keyring,
// which leaves no display for the keyring's prompt, so asking for a new
// collection fails as a declined prompt does.
class NoDefaultCollectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // KESTROVAN_KEYRING_NO_DEFAULT is tested the other way round from the fixture above, so
        // within the harness the tests of one fixture run and those of the other are skipped.
        if (!std::getenv("KESTROVAN_KEYRING_HARNESS") ||
            !std::getenv("KESTROVAN_KEYRING_NO_DEFAULT"))
            GTEST_SKIP() << "run through KESTROVAN_KEYRING_NO_DEFAULT=1 scripts/with-keyring";
    }
    SecretServiceKeychain keychain;
};

TEST_F(NoDefaultCollectionTest, NothingIsKeptAndSigningInSaysWhyInWords) {
    constexpr std::string_view words =
        "Your keyring has no default collection, so Kestrovan Desktop cannot keep your session. "
        "Create one in your keyring app (for example Passwords and Keys) and try again.";
    // Reading and removing find nothing, as in an empty keyring.
    EXPECT_EQ(keychain.get(S, "kv-test").value(), std::nullopt);
    EXPECT_TRUE(keychain.remove(S, "kv-test"));
    app::SecureStore store(keychain);
    EXPECT_EQ(store.load_origin().value(), std::nullopt);

    // Keeping a session asks the keyring for a default collection; refused, it says why.
    EXPECT_EQ(store.check_reachable().error(), words);
    // The keychain itself returns the sentence unchanged, while the store's write below may put
    // words around it, hence `find` there.
    EXPECT_EQ(keychain.set(S, "kv-test", "secret").error(), words);
    const auto stored = store.mutate_session([](app::SessionPack& p) { p.device_token = "dt"; });
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find(words), std::string::npos) << stored.error();
    // Object paths of the Secret Service start with this text; none may reach the message a user
    // reads.
    EXPECT_EQ(stored.error().find("/org/freedesktop"), std::string::npos) << stored.error();
}

TEST_F(SecretServiceTest, StoresReplacesAndRemovesItemsByServiceAndAccount) {
    EXPECT_EQ(keychain.get(S, "kv-test").value(), std::nullopt);
    ASSERT_TRUE(keychain.set(S, "kv-test", "first"));
    // The second set with the same service and account must overwrite the first, and the umlaut
    // and check mark show that UTF-8 comes back byte for byte.
    ASSERT_TRUE(keychain.set(S, "kv-test", "zweite Füllung ✓"));
    ASSERT_TRUE(keychain.set(S, "kv-other", "other"));
    // Same account, different service: the two reads that follow would disagree with this if
    // lookups left the service out.
    ASSERT_TRUE(keychain.set("another.service", "kv-test", "elsewhere"));
    EXPECT_EQ(keychain.get(S, "kv-test").value(), "zweite Füllung ✓");
    EXPECT_EQ(keychain.get("another.service", "kv-test").value(), "elsewhere");

    // One item per account, readable by other Secret Service tools by its attributes.
    const SecretSchema any = schema_named("any", SECRET_SCHEMA_DONT_MATCH_NAME);
    GError* error = nullptr;
    // DONT_MATCH_NAME makes the search go by attributes alone, and SECRET_SEARCH_ALL returns every
    // match instead of one, so a leftover from the first set would show as a length of 2. The
    // variable arguments end with a null.
    GList* items = secret_password_search_sync(&any, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               S.data(), "account", "kv-test", nullptr);
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(g_list_length(items), 1u);
    gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(items->data));
    EXPECT_STREQ(label, "Kestrovan Desktop (kv-test, ca.kestrovan.desktop)");
    g_free(label);
    g_list_free_full(items, g_object_unref);

    ASSERT_TRUE(keychain.remove(S, "kv-test"));
    ASSERT_TRUE(keychain.remove(S, "kv-test")) << "removing an absent item succeeds";
    EXPECT_EQ(keychain.get(S, "kv-test").value(), std::nullopt);
    EXPECT_EQ(keychain.get(S, "kv-other").value(), "other");
}

TEST_F(SecretServiceTest, TheSecureStoreMigratesPersistsAndSwitchesIdentities) {
    // Both values are written as separate items before a store exists, so the reads below show the
    // store taking them over.
    ASSERT_TRUE(keychain.set(S, "host-origin", "https://legacy.test"));
    ASSERT_TRUE(keychain.set(S, "user-plane-token", "legacy-token"));
    {
        app::SecureStore store(keychain);
        EXPECT_EQ(store.load_origin().value(), "https://legacy.test");
        // The change touches device_token only; the user token found in the separate item has to
        // end up beside it in the saved session.
        ASSERT_TRUE(store.mutate_session([](app::SessionPack& p) { p.device_token = "dt"; }));
        // Taken after the change above, so alice's slot holds the "dt" that activate_identity
        // brings back further down.
        ASSERT_TRUE(store.snapshot_active_to_identity("alice"));
    }
    {
        // A new store has nothing in memory from the first one, so what it returns must have come
        // from the keychain.
        app::SecureStore restarted(keychain);
        EXPECT_EQ(restarted.load_device_token().value(), "dt");
        EXPECT_EQ(restarted.load_user_token().value(), "legacy-token");
        ASSERT_TRUE(restarted.clear_all());
        EXPECT_EQ(keychain.get(S, "host-origin").value(), std::nullopt);
        EXPECT_EQ(keychain.get(S, "active-session-v1").value(), std::nullopt);
        // clear_all emptied the active session but left the identity's slot alone, which is why
        // the token can come back.
        ASSERT_TRUE(restarted.activate_identity("alice"));
        EXPECT_EQ(restarted.load_device_token().value(), "dt");
        ASSERT_TRUE(restarted.delete_identity_slots("alice"));
        EXPECT_EQ(keychain.get(S, "identity-session-v1::alice").value(), std::nullopt);
        // activate_identity made a session active again, so a last clear takes it out of the
        // keyring.
        ASSERT_TRUE(restarted.clear_all());
    }
}

TEST_F(SecretServiceTest, ReadsOnlyItsOwnSchemaAndRefusesASecondMatch) {
    // Another program's item with the same two attributes is not ours.
    const SecretSchema foreign = schema_named("org.example.Planted");
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&foreign, SECRET_COLLECTION_DEFAULT, "planted",
                                           "planted-secret", nullptr, &error, "service", S.data(),
                                           "account", "kv-planted", nullptr));
    EXPECT_EQ(keychain.get(S, "kv-planted").value(), std::nullopt);
    // From here two items share both attributes and differ in schema name only. set must add its
    // own and leave the planted one, which the clear at the end finds again.
    ASSERT_TRUE(keychain.set(S, "kv-planted", "mine"));
    EXPECT_EQ(keychain.get(S, "kv-planted").value(), "mine");

    // A second item under this application's schema: neither is picked.
    const SecretSchema own = schema_named("ca.kestrovan.desktop.Password");
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(S.data()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("kv-planted"));
    SecretValue* value = secret_value_new("second-secret", -1, "text/plain");
    // Without the replace flag libsecret adds an item even though one with these attributes
    // exists; keychain.set, which replaces, could not produce this duplicate.
    SecretItem* second = secret_item_create_sync(collection, &own, attributes, "second", value,
                                                 SECRET_ITEM_CREATE_NONE, nullptr, &error);
    ASSERT_NE(second, nullptr) << (error ? error->message : "");
    auto got = keychain.get(S, "kv-planted");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "Secret Service holds more than one item for this account; remove the extra ones");
    app::SecureStore store(keychain);
    ASSERT_TRUE(keychain.set(S, "active-session-v1", "{}"));
    // The key is already in the table, so this only changes its value, and the next item is made
    // for active-session-v1. The table owns neither keys nor values, so literals will do.
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>("active-session-v1"));
    SecretItem* twin = secret_item_create_sync(collection, &own, attributes, "twin", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    ASSERT_NE(twin, nullptr);
    // The store puts the operation and the account in front of the keychain's own text.
    EXPECT_EQ(store.load_origin().error(),
              "keychain get active-session-v1: Secret Service holds more than one item for this "
              "account; remove the extra ones");

    // Unlike get, remove accepts a double match and deletes both items; were one left, the read of
    // kv-planted below would return a value.
    ASSERT_TRUE(keychain.remove(S, "kv-planted"));
    ASSERT_TRUE(keychain.remove(S, "active-session-v1"));
    EXPECT_EQ(keychain.get(S, "kv-planted").value(), std::nullopt);
    // True only if an item was deleted, which proves that neither set nor remove touched the
    // foreign one.
    EXPECT_TRUE(secret_password_clear_sync(&foreign, nullptr, &error, "service", S.data(),
                                           "account", "kv-planted", nullptr));
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(twin);
    g_object_unref(second);
    g_object_unref(collection);
    g_object_unref(service);
}

// Only the default collection is this application's: an item with its own
// schema and attributes in another collection (here the keyring's session
// collection) is neither read, counted as a second match, nor removed.
TEST_F(SecretServiceTest, OnlyTheDefaultCollectionIsSearched) {
    const SecretSchema own = schema_named("ca.kestrovan.desktop.Password");
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&own, SECRET_COLLECTION_SESSION, "elsewhere",
                                           "elsewhere-secret", nullptr, &error, "service", S.data(),
                                           "account", "kv-elsewhere", nullptr))
        << (error ? error->message : "");
    EXPECT_EQ(keychain.get(S, "kv-elsewhere").value(), std::nullopt);
    // set may not replace the item in the session collection, and the read after it must see one
    // match, not two.
    ASSERT_TRUE(keychain.set(S, "kv-elsewhere", "mine"));
    auto got = keychain.get(S, "kv-elsewhere");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "mine");
    ASSERT_TRUE(keychain.remove(S, "kv-elsewhere"));
    EXPECT_EQ(keychain.get(S, "kv-elsewhere").value(), std::nullopt);

    // This lookup is not bound to a collection, so it finds the item that keychain.remove left in
    // place.
    gchar* left = secret_password_lookup_sync(&own, nullptr, &error, "service", S.data(), "account",
                                              "kv-elsewhere", nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_STREQ(left, "elsewhere-secret");
    secret_password_free(left);
    EXPECT_TRUE(secret_password_clear_sync(&own, nullptr, &error, "service", S.data(), "account",
                                           "kv-elsewhere", nullptr));
}

// Runs last: the collection cannot be unlocked again without a prompt.
TEST_F(SecretServiceTest, ZLockedCollectionIsAnErrorNotAFallback) {
    ASSERT_TRUE(keychain.set(S, "kv-locked", "secret-value"));
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    // The list only borrows the collection: g_list_free drops the nodes, and the reference itself
    // is released at the end.
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked, or -1 on failure, so anything above 0 means the
    // lock took hold.
    ASSERT_GT(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 0);
    g_list_free(objects);

    // Each of the three has to fail; a get that answered nullopt would pass off a locked item as
    // an absent one.
    for (auto r : {keychain.get(S, "kv-locked").error(), keychain.set(S, "x", "y").error(),
                   keychain.remove(S, "kv-locked").error()}) {
        EXPECT_NE(r.find("locked"), std::string::npos) << r;
        EXPECT_EQ(r.find("secret-value"), std::string::npos);
    }
    // The keyring was asked to unlock; with no prompt answered it stays
    // locked and the error says so.
    app::SecureStore store(keychain);
    EXPECT_TRUE(store.load_origin().error().starts_with(
        "keychain get active-session-v1: the keyring is locked: unlock it when the system asks, "
        "then try again"))
        << store.load_origin().error();
    g_object_unref(collection);
    g_object_unref(service);
}

} // namespace
} // namespace kestrovan::platform
