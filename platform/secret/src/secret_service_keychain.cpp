// libsecret calls behind the Keychain interface. Every libsecret object is
// owned by a small RAII holder; every GError becomes the returned text.
#include "kestrovan/platform/secret_service_keychain.hpp"

#include <expected>
#include <libsecret/secret.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::platform {

namespace {

// Items match on the schema name too, so an item another program wrote with
// the same two attributes under a schema of its own is never read.
const SecretSchema kSchema = {"ca.kestrovan.desktop.Password",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

constexpr const char* kKeyringLocked =
    "the keyring is locked: unlock it when the system asks, then try again";
constexpr const char* kNoDefaultCollection =
    "Your keyring has no default collection, so Kestrovan Desktop cannot keep your session. "
    "Create one in your keyring app (for example Passwords and Keys) and try again.";
// The label of a default collection created here, as keyrings name their first one.
constexpr const char* kDefaultCollectionLabel = "Login";

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
    std::string text() const {
        return error && error->message ? error->message : "unknown Secret Service error";
    }
};

struct Attributes {
    std::string service;
    std::string account;
    GHashTable* table;
    Attributes(std::string_view s, std::string_view a)
        : service(s), account(a), table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

struct Opened {
    GPtr<SecretService> service;
    GPtr<SecretCollection> collection; // none when the service has no default collection
};

// Whether a failed alias lookup means that the alias names no collection (a
// fresh keyring daemon, or a password manager that exposes a database under
// another name) rather than that the service failed.
bool names_no_collection(const GError* error) {
    return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           (error->message &&
            std::string_view(error->message).starts_with("No such secret collection"));
}

// The Secret Service with an open session and its default collection, if it
// has one. With `create`, a missing default collection is asked for: the
// keyring shows its own prompt (its password, usually) and this call waits
// for it, until `cancellable` is cancelled; declined or refused, the error
// says in words what the user can do.
std::expected<Opened, std::string> open_default(bool create, GCancellable* cancellable) {
    ErrorHolder err;
    GPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error));
    if (!service)
        return std::unexpected("Secret Service unavailable: " + err.text());
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error));
    if (err.error && !names_no_collection(err.error))
        return std::unexpected("Secret Service default collection: " + err.text());
    if (!collection && create) {
        ErrorHolder created;
        collection.reset(secret_collection_create_sync(
            service.get(), kDefaultCollectionLabel, SECRET_COLLECTION_DEFAULT,
            SECRET_COLLECTION_CREATE_NONE, cancellable, &created.error));
        if (!collection)
            return std::unexpected(std::string(kNoDefaultCollection));
    }
    return Opened{std::move(service), std::move(collection)};
}

// The Secret Service, once its default collection (created when `create` and
// missing) is unlocked. A locked collection is asked to unlock: the keyring
// shows its own prompt and this call waits for it, until `cancellable` is
// cancelled. Without `create`, a missing collection is no error: the caller
// finds nothing in it.
std::expected<Opened, std::string> open_unlocked(GCancellable* cancellable, bool create) {
    auto opened = open_default(create, cancellable);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    if (opened->collection && secret_collection_get_locked(opened->collection.get())) {
        ErrorHolder err;
        GList* objects = g_list_append(nullptr, opened->collection.get());
        GList* unlocked = nullptr;
        (void)secret_service_unlock_sync(opened->service.get(), objects, cancellable, &unlocked,
                                         &err.error);
        g_list_free(objects);
        const bool unlocked_any = unlocked != nullptr;
        g_list_free_full(unlocked, g_object_unref);
        if (!unlocked_any) {
            // Dismissed, or no prompt could be shown.
            return std::unexpected(std::string(kKeyringLocked) +
                                   (err.error ? " (" + err.text() + ")" : std::string()));
        }
    }
    return std::move(*opened);
}

// This application's items for `attributes` in the default collection only:
// an item another program or collection holds with the same attributes is
// never read, replaced or removed.
std::expected<GList*, std::string> search_default(Opened& opened, const Attributes& attributes,
                                                  SecretSearchFlags flags) {
    ErrorHolder err;
    GList* items = secret_collection_search_sync(opened.collection.get(), &kSchema,
                                                 attributes.table, flags, nullptr, &err.error);
    if (err.error) {
        g_list_free_full(items, g_object_unref);
        return std::unexpected(err.text());
    }
    return items;
}

std::string item_label(std::string_view service, std::string_view account) {
    return "Kestrovan Desktop (" + std::string(account) + ", " + std::string(service) + ")";
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain() : cancellable_(g_cancellable_new()) {}

SecretServiceKeychain::~SecretServiceKeychain() {
    g_object_unref(cancellable_);
}

void SecretServiceKeychain::shut_down() {
    g_cancellable_cancel(cancellable_);
}

std::expected<std::optional<std::string>, std::string>
SecretServiceKeychain::get(std::string_view service, std::string_view account) {
    auto secret_service = open_unlocked(cancellable_, false);
    if (!secret_service)
        return std::unexpected(std::move(secret_service.error()));
    if (!secret_service->collection)
        return std::optional<std::string>{}; // no default collection: nothing was kept
    Attributes attributes(service, account);
    // No SECRET_SEARCH_UNLOCK: a locked item is reported, never prompted for.
    // Every match is listed so that a second one is noticed, not picked.
    auto found = search_default(
        *secret_service, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
    if (!found)
        return std::unexpected(std::move(found.error()));
    GList* items = *found;
    std::expected<std::optional<std::string>, std::string> out = std::optional<std::string>{};
    if (items && items->next) {
        out = std::unexpected(std::string(
            "Secret Service holds more than one item for this account; remove the extra ones"));
    } else if (items) {
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) {
            out = std::unexpected(std::string("Secret Service item is locked"));
        } else if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            out = std::optional<std::string>(std::string(bytes, length));
            secret_value_unref(value);
        } else {
            out = std::unexpected(std::string("Secret Service returned no secret"));
        }
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

std::expected<void, std::string> SecretServiceKeychain::reachable() {
    auto opened = open_default(false, cancellable_);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    if (!opened->collection)
        return std::unexpected(std::string(kNoDefaultCollection));
    return {};
}

std::expected<void, std::string> SecretServiceKeychain::prepare() {
    auto opened = open_unlocked(cancellable_, true);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    return {};
}

std::expected<void, std::string> SecretServiceKeychain::set(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view secret) {
    auto secret_service = open_unlocked(cancellable_, true);
    if (!secret_service)
        return std::unexpected(std::move(secret_service.error()));
    Attributes attributes(service, account);
    // secret_value_new copies the bytes and the value wipes its copy when freed.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = item_label(service, account);
    ErrorHolder err;
    gboolean stored = secret_service_store_sync(secret_service->service.get(), &kSchema,
                                                attributes.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &err.error);
    secret_value_unref(value);
    if (!stored)
        return std::unexpected(err.text());
    return {};
}

std::expected<void, std::string> SecretServiceKeychain::remove(std::string_view service,
                                                               std::string_view account) {
    auto secret_service = open_unlocked(cancellable_, false);
    if (!secret_service)
        return std::unexpected(std::move(secret_service.error()));
    if (!secret_service->collection)
        return {}; // no default collection: nothing to remove
    Attributes attributes(service, account);
    // Nothing found: an absent item counts as removed.
    auto found = search_default(*secret_service, attributes, SECRET_SEARCH_ALL);
    if (!found)
        return std::unexpected(std::move(found.error()));
    std::expected<void, std::string> out;
    for (GList* node = *found; node && out; node = node->next) {
        ErrorHolder err;
        if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &err.error))
            out = std::unexpected(err.text());
    }
    g_list_free_full(*found, g_object_unref);
    return out;
}

} // namespace kestrovan::platform
