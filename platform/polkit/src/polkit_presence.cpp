/*
 * Asks polkit over D-Bus whether the user confirms an action, and maps the answer to Approved,
 * Denied or an error text. confirm reads this process's start time, connects to the bus and calls
 * check_authorization, a second time without the prompt text if polkit refuses it. Each blocking
 * call gets the same cancellable, which is how shut_down on another thread ends a wait.
 */
#include "kestrovan/platform/polkit_presence.hpp"

#include "kestrovan/app/platform.hpp"

#include <cstdint>
#include <expected>
#include <fstream>
#include <gio/gio.h>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace kestrovan::platform {
namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kNotAuthorizedError = "org.freedesktop.PolicyKit1.Error.NotAuthorized";
constexpr const char* kCancelledError = "org.freedesktop.PolicyKit1.Error.Cancelled";
// A flag bit of CheckAuthorization: polkit may have the agent prompt the user. Without it, an
// action that needs authentication is answered at once with a challenge.
constexpr guint32 kAllowUserInteraction = 1;

// unique_ptr calls its deleter only for a non-null pointer, so none of these three needs a null
// check.
struct GObjectDeleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectDeleter>;
using Variant = std::unique_ptr<GVariant, GVariantDeleter>;
using Error = std::unique_ptr<GError, GErrorDeleter>;

// The process start time in clock ticks since boot (field 22 of
// /proc/self/stat), which polkit pairs with the pid to name this process.
std::optional<std::uint64_t> process_start_time() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ")". Searching from the
    // end finds the true close: in "12 (a) b) S 1" it is the one before S.
    auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // After the command name come field 3 (state) onwards; skip to field 22.
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    // Each pass overwrites the field: i = 3 reads the state and i = 22 the start time, which is
    // left in the variable when the loop ends.
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field)) {
            return std::nullopt;
        }
    }
    try {
        // stoull throws on text that is not a number or is too large; the handler turns that into
        // nullopt.
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

// An empty address, which the default constructor leaves, selects the system bus. A given address
// opens a connection of its own, and the flags make it authenticate as a client and introduce
// itself to the bus, without which it could not call named services.
std::expected<Connection, std::string> connect(const std::string& address,
                                               GCancellable* cancellable) {
    GError* raw = nullptr;
    GDBusConnection* conn = nullptr;
    if (address.empty()) {
        conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable, &raw);
    } else {
        conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &raw);
    }
    // Takes ownership at once, so the error is freed on each way out.
    Error error(raw);
    if (conn == nullptr) {
        return std::unexpected(std::string("polkit: no bus: ") +
                               (error ? error->message : "unknown error"));
    }
    return Connection(conn);
}

// Keeps the D-Bus error name apart from the text, because confirm picks its next step by the name
// and only shows the text.
struct CallError {
    std::string remote; // the D-Bus error name, empty for local failures
    std::string message;
};

// Sends one CheckAuthorization call and blocks for the answer. The parameters are built anew each
// time because the call consumes them, so a retry cannot reuse them.
std::expected<Variant, CallError> check_authorization(GDBusConnection* conn,
                                                      std::uint64_t start_time,
                                                      std::string_view prompt, bool with_message,
                                                      GCancellable* cancellable) {
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "pid",
                          g_variant_new_uint32(static_cast<guint32>(getpid())));
    // Together with the pid this names one process: a later process that gets the same pid has
    // another start time.
    g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(start_time));
    g_variant_builder_add(&subject, "{sv}", "uid",
                          g_variant_new_int32(static_cast<gint32>(getuid())));

    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    if (with_message) {
        const std::string message(prompt);
        g_variant_builder_add(&details, "{ss}", "polkit.message", message.c_str());
    }
    const std::string action(kConfirmApprovalAction);
    // Passing the builders here also ends them, so they need no clearing. The last argument is
    // polkit's cancellation id, left empty because the wait is ended through the cancellable.
    GVariant* params = g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, action.c_str(),
                                     &details, kAllowUserInteraction, "");

    GError* raw = nullptr;
    // No time limit: the user may take a while with the agent's prompt. Only
    // the shut-down ends the wait.
    GVariant* reply = g_dbus_connection_call_sync(
        conn, kAuthorityName, kAuthorityPath, kAuthorityInterface, "CheckAuthorization", params,
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable, &raw);
    Error error(raw);
    if (reply == nullptr) {
        CallError failure;
        if (error) {
            // Null for local failures such as a cancelled wait, which leaves remote empty. The
            // name must be read before the strip, which removes it from the message.
            if (gchar* remote = g_dbus_error_get_remote_error(error.get())) {
                failure.remote = remote;
                g_free(remote);
                g_dbus_error_strip_remote_error(error.get());
            }
            failure.message = error->message;
        }
        return std::unexpected(std::move(failure));
    }
    return Variant(reply);
}

} // namespace

PolkitPresence::PolkitPresence() : cancellable_(g_cancellable_new()) {}

PolkitPresence::PolkitPresence(std::string bus_address)
    : bus_address_(std::move(bus_address)), cancellable_(g_cancellable_new()) {}

PolkitPresence::~PolkitPresence() {
    g_object_unref(cancellable_);
}

void PolkitPresence::shut_down() {
    // Nothing resets the cancellable, so the effect is permanent: a later confirm passes an
    // already cancelled object to its calls.
    g_cancellable_cancel(cancellable_);
}

std::expected<app::LocalPresence::Outcome, std::string>
PolkitPresence::confirm(std::string_view prompt) {
    auto start_time = process_start_time();
    if (!start_time) {
        return std::unexpected(std::string("polkit: cannot read this process's start time"));
    }
    auto conn = connect(bus_address_, cancellable_);
    if (!conn) {
        return std::unexpected(conn.error());
    }
    // Only trusted callers may pass details: when polkit refuses the prompt
    // text, ask again with the action's own message.
    auto reply = check_authorization(conn->get(), *start_time, prompt, true, cancellable_);
    // Only this error leads to a second try. Others, including a cancelled wait, go straight to
    // the handling below.
    if (!reply && reply.error().remote == kNotAuthorizedError) {
        reply = check_authorization(conn->get(), *start_time, prompt, false, cancellable_);
    }
    if (!reply) {
        // Polkit's own Cancelled error counts as a refusal by the user. A wait ended by shut_down
        // has no remote name and so becomes an error instead.
        if (reply.error().remote == kCancelledError) {
            return Outcome::Denied;
        }
        return std::unexpected("polkit: " + reply.error().message);
    }

    gboolean authorized = FALSE;
    gboolean challenge = FALSE;
    GVariant* details = nullptr;
    // The call already checked the reply type, so this format fits. "@a{ss}" hands out a new
    // reference, which is released unread.
    g_variant_get(reply->get(), "((bb@a{ss}))", &authorized, &challenge, &details);
    g_variant_unref(details);
    // Checked in this order: (true, any) is Approved, (false, true) is the missing-agent error,
    // and (false, false) is Denied.
    if (authorized) {
        return Outcome::Approved;
    }
    if (challenge) {
        // Authentication was needed but no agent could ask the user.
        return std::unexpected(std::string("polkit: no authentication agent"));
    }
    return Outcome::Denied;
}

} // namespace kestrovan::platform
