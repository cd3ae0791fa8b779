/*
 * Turns network changes and logind signals into one callback and answers whether the session is
 * locked. The constructor subscribes to the network monitor at once and requests two logind
 * proxies, which arrive later through manager_ready and session_ready. From then on the manager
 * proxy reports wake-ups through its signals, and the session proxy serves the lock state from its
 * cache. The C callbacks carry a raw pointer to the object, so the destructor cancels or
 * disconnects them.
 */
#include "wake_signals.hpp"

#include <functional>
#include <gio/gio.h>
#include <string_view>
#include <utility>

namespace kestrovan::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
    static_cast<WakeSignals*>(self)->network_changed(available != FALSE);
}

// Receives every signal of the manager, hence the filter by name. The argument type is checked
// before unpacking, since g_variant_get requires a matching format. logind sends true before sleep
// and false after it; only false counts.
void on_manager_signal(GDBusProxy*, const gchar*, const gchar* signal, GVariant* parameters,
                       gpointer self) {
    if (std::string_view(signal) != "PrepareForSleep" ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
        return;
    }
    gboolean going_to_sleep = FALSE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (!going_to_sleep) {
        static_cast<WakeSignals*>(self)->woke();
    }
}

// The proxies are made asynchronously so that starting never waits on the
// system bus; a cancelled or failed one is simply absent.
void manager_made(GObject*, GAsyncResult* result, gpointer self) {
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
    if (proxy) {
        static_cast<WakeSignals*>(self)->manager_ready(proxy);
    }
}

void session_made(GObject*, GAsyncResult* result, gpointer self) {
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
    if (proxy) {
        static_cast<WakeSignals*>(self)->session_ready(proxy);
    }
}

} // namespace

WakeSignals::WakeSignals(std::function<void()> on_wake)
    : on_wake_(std::move(on_wake)), cancellable_(g_cancellable_new()) {
    monitor_ = g_network_monitor_get_default();
    if (monitor_) {
        // Read before connecting, so the first signal is compared with the real state and not with
        // the default.
        network_available_ = g_network_monitor_get_network_available(monitor_) != FALSE;
        monitor_handler_ =
            g_signal_connect(monitor_, "network-changed", G_CALLBACK(on_network_changed), this);
    }
    // The two proxies skip opposite halves: this one needs signals but no properties, the session
    // one needs properties but no signals of its own.
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                             kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             cancellable_, &manager_made, this);
    // "auto" names the caller's own session.
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, nullptr,
                             kLogind, "/org/freedesktop/login1/session/auto",
                             "org.freedesktop.login1.Session", cancellable_, &session_made, this);
}

WakeSignals::~WakeSignals() {
    // A proxy still being made finishes as cancelled and never reaches this object.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (monitor_ && monitor_handler_ != 0) {
        g_signal_handler_disconnect(monitor_, monitor_handler_);
    }
    if (manager_) {
        // No handler id was kept, so the handler is found by its data pointer. This precedes the
        // unref because GLib may hold the proxy a little longer.
        g_signal_handlers_disconnect_by_data(manager_, this);
        g_object_unref(manager_);
    }
    if (session_) {
        g_object_unref(session_);
    }
}

// Reads as unlocked until the session proxy has arrived, and also when the hint is missing or not
// a boolean.
bool WakeSignals::session_locked() const {
    if (!session_) {
        return false;
    }
    GVariant* hint = g_dbus_proxy_get_cached_property(session_, "LockedHint");
    if (!hint) {
        return false;
    }
    const bool locked =
        g_variant_is_of_type(hint, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(hint) != FALSE;
    g_variant_unref(hint);
    return locked;
}

void WakeSignals::woke() {
    if (on_wake_) {
        on_wake_();
    }
}

// Only the step from unavailable to available wakes: false then true calls woke, true then true
// does not, and true then false is just remembered.
void WakeSignals::network_changed(bool available) {
    // The signal comes for every change of routes; only the network coming
    // back is a reason to ask at once.
    const bool came_back = available && !network_available_;
    network_available_ = available;
    if (came_back) {
        woke();
    }
}

// Takes over the reference from the finish call; the destructor releases it.
void WakeSignals::manager_ready(GDBusProxy* proxy) {
    manager_ = proxy;
    g_signal_connect(manager_, "g-signal", G_CALLBACK(on_manager_signal), this);
}

void WakeSignals::session_ready(GDBusProxy* proxy) {
    session_ = proxy;
}

} // namespace kestrovan::platform
