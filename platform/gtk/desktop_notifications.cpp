#include "desktop_notifications.hpp"

#include "desktop_session.hpp"

#include <gio/gio.h>

namespace kestrovan::platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 3000;

std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Calls a method of the server; the reply message tells who answered.
GDBusMessage* call_server(GDBusConnection* bus, const char* method, GVariant* params,
                          GError** error) {
    GDBusMessage* message = g_dbus_message_new_method_call(kName, kPath, kName, method);
    g_dbus_message_set_body(message, params);
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, error);
    g_object_unref(message);
    if (reply && g_dbus_message_to_gerror(reply, error)) {
        g_object_unref(reply);
        return nullptr;
    }
    return reply;
}

} // namespace

std::string escape_notification_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

DesktopNotifications::DesktopNotifications(std::string app_name, std::string icon)
    : app_name_(std::move(app_name)), icon_(std::move(icon)) {}

DesktopNotifications::~DesktopNotifications() {
    if (bus_) {
        g_bus_unwatch_name(watch_);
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
        return std::unexpected("no D-Bus session bus: " + take_error(error));
    }
    // Both ActionInvoked and NotificationClosed; on_signal checks the sender.
    subscription_ =
        g_dbus_connection_signal_subscribe(bus_, kName, kName, nullptr, kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(bus_, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_owner,
                                            &on_owner_gone, this, nullptr);
    return {};
}

void DesktopNotifications::forget_except(std::string_view owner) {
    // The notifications of a server that went away went with it; their ids
    // may name other notifications of its successor.
    std::erase_if(posted_, [&](const auto& entry) { return entry.second.server != owner; });
    if (markup_owner_ != owner) {
        body_markup_.reset();
    }
}

void DesktopNotifications::on_owner(GDBusConnection*, const char*, const char* owner, void* data) {
    static_cast<DesktopNotifications*>(data)->forget_except(owner);
}

void DesktopNotifications::on_owner_gone(GDBusConnection*, const char*, void* data) {
    static_cast<DesktopNotifications*>(data)->forget_except("");
}

bool DesktopNotifications::body_markup() {
    if (body_markup_) {
        return *body_markup_;
    }
    GError* error = nullptr;
    GDBusMessage* reply = call_server(bus_, "GetCapabilities", nullptr, &error);
    g_clear_error(&error);
    if (!reply) {
        return true; // not known: escape, so that nothing is read as markup
    }
    bool markup = false;
    const char* sender = g_dbus_message_get_sender(reply);
    markup_owner_ = sender ? sender : "";
    GVariant* body = g_dbus_message_get_body(reply);
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
        GVariantIter* caps = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(body, "(as)", &caps);
        while (g_variant_iter_next(caps, "&s", &cap)) {
            markup = markup || g_strcmp0(cap, "body-markup") == 0;
        }
        g_variant_iter_free(caps);
    }
    g_object_unref(reply);
    body_markup_ = markup;
    return markup;
}

std::expected<void, std::string> DesktopNotifications::notify(app::Notification notification) {
    if (auto connected = connect(); !connected) {
        return connected;
    }
    unsigned replaces = 0;
    if (auto it = posted_.find(notification.key); it != posted_.end()) {
        replaces = it->second.server_id;
    }
    const std::string body =
        body_markup() ? escape_notification_markup(notification.body) : notification.body;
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
    GDBusMessage* reply =
        call_server(bus_, "Notify",
                    g_variant_new("(susssasa{sv}i)", app_name_.c_str(), replaces, icon_.c_str(),
                                  notification.title.c_str(), body.c_str(), &actions, &hints, 0),
                    &error);
    if (!reply) {
        return std::unexpected("desktop notification: " + take_error(error));
    }
    GVariant* answer = g_dbus_message_get_body(reply);
    const char* sender = g_dbus_message_get_sender(reply);
    if (!answer || !g_variant_is_of_type(answer, G_VARIANT_TYPE("(u)")) || !sender) {
        g_object_unref(reply);
        return std::unexpected(std::string("desktop notification: unexpected answer"));
    }
    Posted posted;
    g_variant_get(answer, "(u)", &posted.server_id);
    posted.server = sender;
    g_object_unref(reply);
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
    const std::string server = it->second.server;
    posted_.erase(it);
    // To the server that showed it; one that has since left takes nothing.
    g_dbus_connection_call(bus_, server.c_str(), kPath, kName, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, nullptr, nullptr, nullptr);
}

void DesktopNotifications::on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                                     const char* signal, GVariant* params, void* data) {
    auto* self = static_cast<DesktopNotifications*>(data);
    const std::string_view name = signal;
    guint32 id = 0;
    // Only the server that posted the notification speaks for it.
    auto find = [&]() {
        for (auto it = self->posted_.begin(); it != self->posted_.end(); ++it) {
            if (it->second.server_id == id && sender && it->second.server == sender) {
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
