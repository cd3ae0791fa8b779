#include "desktop_notifications.hpp"

#include "desktop_session.hpp"

#include <gio/gio.h>

namespace kestrovan::platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 3000;

} // namespace

DesktopNotifications::DesktopNotifications(std::string app_name, std::string icon)
    : app_name_(std::move(app_name)), icon_(std::move(icon)) {}

DesktopNotifications::~DesktopNotifications() {
    if (bus_) {
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
}

std::expected<void, std::string> DesktopNotifications::connect() {
    if (bus_) {
        return {};
    }
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("no D-Bus session bus: " + text);
    }
    // Both ActionInvoked and NotificationClosed.
    subscription_ =
        g_dbus_connection_signal_subscribe(bus_, kName, kName, nullptr, kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
    return {};
}

std::expected<void, std::string> DesktopNotifications::notify(app::Notification notification) {
    if (auto connected = connect(); !connected) {
        return connected;
    }
    unsigned replaces = 0;
    if (auto it = posted_.find(notification.key); it != posted_.end()) {
        replaces = it->second.server_id;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // A click on the notification itself takes the first action.
    if (!notification.actions.empty()) {
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", notification.actions.front().label.c_str());
    }
    for (const auto& action : notification.actions) {
        g_variant_builder_add(&actions, "s", action.id.c_str());
        g_variant_builder_add(&actions, "s", action.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kApplicationId));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    GError* error = nullptr;
    // Expires never: it is withdrawn when the request is decided.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kName, kPath, kName, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name_.c_str(), replaces, icon_.c_str(),
                      notification.title.c_str(), notification.body.c_str(), &actions, &hints, 0),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("desktop notification: " + text);
    }
    Posted posted;
    g_variant_get(reply, "(u)", &posted.server_id);
    g_variant_unref(reply);
    posted.on_action = std::move(notification.on_action);
    if (!notification.actions.empty()) {
        posted.first_action = notification.actions.front().id;
    }
    posted_[notification.key] = std::move(posted);
    return {};
}

void DesktopNotifications::withdraw(std::string_view key) {
    auto it = posted_.find(key);
    if (it == posted_.end()) {
        return;
    }
    const unsigned id = it->second.server_id;
    posted_.erase(it);
    g_dbus_connection_call(bus_, kName, kPath, kName, "CloseNotification", g_variant_new("(u)", id),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr,
                           nullptr);
}

void DesktopNotifications::on_signal(GDBusConnection*, const char*, const char*, const char*,
                                     const char* signal, GVariant* params, void* data) {
    auto* self = static_cast<DesktopNotifications*>(data);
    const std::string_view name = signal;
    guint32 id = 0;
    auto find = [&]() {
        for (auto it = self->posted_.begin(); it != self->posted_.end(); ++it) {
            if (it->second.server_id == id) {
                return it;
            }
        }
        return self->posted_.end();
    };
    if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        const char* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        auto it = find();
        if (it == self->posted_.end() || !it->second.on_action) {
            return;
        }
        std::string chosen = g_strcmp0(action, "default") == 0 ? it->second.first_action : action;
        auto handler = it->second.on_action; // may withdraw, and so erase, the entry
        handler(chosen);
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        if (auto it = find(); it != self->posted_.end()) {
            self->posted_.erase(it);
        }
    }
}

} // namespace kestrovan::platform
