/*
 * Posts notifications to the session bus and matches the server's later answers and signals back
 * to the app's keys. notify connects on first use, records an entry under the key with a fresh
 * ticket, and sends at once or queues until the server has said whether bodies are markup. The
 * answer to Notify fills in the id and the server's bus name, which withdraw and the signal
 * handler then rely on. Tickets tell a current entry from one withdrawn or replaced while a call
 * was under way. The callbacks run later from the main loop, so each one looks its entry up again.
 */
#include "desktop_notifications.hpp"

#include "desktop_session.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/text.hpp"

#include <cstdint>
#include <expected>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// A call without an answer after three seconds ends as a failure: a Notify then loses its entry,
// and a capabilities question lets the queue go out escaped.
constexpr int kCallTimeoutMs = 3000;

// Takes ownership of the error: the message is copied out before the error is freed.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// The message takes over the floating params, and null means a call without arguments. The caller
// owns the returned message and unrefs it after sending.
GDBusMessage* server_call(const char* method, GVariant* params) {
    GDBusMessage* message = g_dbus_message_new_method_call(kName, kPath, kName, method);
    g_dbus_message_set_body(message, params);
    return message;
}

// The reply of an asynchronous call, or nullptr when it failed; sets
// `cancelled` when the call was cancelled (its object is gone).
GDBusMessage* finish_call(GObject* source, GAsyncResult* result, bool& cancelled) {
    GError* error = nullptr;
    GDBusMessage* reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // A server's error answer still arrives as a message, not as a failed send. It is turned into
    // nullptr here, so callers have one failure case to handle.
    if (reply && g_dbus_message_to_gerror(reply, &error)) {
        g_object_unref(reply);
        reply = nullptr;
    }
    g_clear_error(&error);
    return reply;
}

// What one Notify call needs when its answer comes.
struct NotifyCall {
    // Not kept alive by the call: it may be used only after finish_call has reported that the call
    // was not cancelled.
    void* self;
    std::string key;
    std::uint64_t ticket;
};

} // namespace

DesktopNotifications::DesktopNotifications(std::string app_name, std::string icon)
    : app_name_(std::move(app_name)), icon_(std::move(icon)) {}

DesktopNotifications::~DesktopNotifications() {
    if (cancel_) {
        // The callbacks of calls still on their way see the cancellation
        // and leave this object alone.
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
    }
    if (bus_) {
        g_bus_unwatch_name(watch_);
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
}

std::expected<void, std::string> DesktopNotifications::connect() {
    // After a failure bus_ stays null, so the next notify tries again. After a success the
    // subscription and the watch exist exactly once, as the destructor expects.
    if (bus_) {
        return {};
    }
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
        return std::unexpected("no D-Bus session bus: " + take_error(error));
    }
    cancel_ = g_cancellable_new();
    // Both ActionInvoked and NotificationClosed; on_signal checks the sender.
    subscription_ =
        g_dbus_connection_signal_subscribe(bus_, kName, kName, nullptr, kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
    // The first owner report comes through the main loop, after this returns. Until then
    // server_gone_ is false and the first notify goes ahead.
    watch_ = g_bus_watch_name_on_connection(bus_, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_owner,
                                            &on_owner_gone, this, nullptr);
    return {};
}

void DesktopNotifications::forget_except(std::string_view owner) {
    // The notifications of a server that went away went with it; their ids
    // may name other notifications of its successor.
    // One still waiting for its id belongs to whichever server answers.
    std::erase_if(posted_, [&](const auto& entry) {
        return entry.second.server_id != 0 && entry.second.server != owner;
    });
    // Another server may read bodies differently, so the next notify has to ask again. If :1.42
    // answered and :1.57 now owns the name, the stored answer is dropped; a report that :1.42
    // still owns it keeps the answer.
    if (markup_owner_ != owner) {
        body_markup_.reset();
    }
}

void DesktopNotifications::on_owner(GDBusConnection*, const char*, const char* owner, void* data) {
    auto* self = static_cast<DesktopNotifications*>(data);
    self->server_gone_ = false;
    self->forget_except(owner);
}

void DesktopNotifications::on_owner_gone(GDBusConnection*, const char*, void* data) {
    auto* self = static_cast<DesktopNotifications*>(data);
    self->server_gone_ = true;
    self->forget_except("");
}

void DesktopNotifications::ask_capabilities() {
    // One question serves the whole queue: notifications that arrive while it is open only join
    // waiting_.
    if (asking_capabilities_) {
        return;
    }
    asking_capabilities_ = true;
    GDBusMessage* message = server_call("GetCapabilities", nullptr);
    g_dbus_connection_send_message_with_reply(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              kCallTimeoutMs, nullptr, cancel_, &on_capabilities,
                                              this);
    g_object_unref(message);
}

void DesktopNotifications::on_capabilities(GObject* source, GAsyncResult* result, void* data) {
    bool cancelled = false;
    GDBusMessage* reply = finish_call(source, result, cancelled);
    // Checked before data is touched, because after a cancellation it points to a destroyed
    // object.
    if (cancelled) {
        return;
    }
    auto* self = static_cast<DesktopNotifications*>(data);
    self->asking_capabilities_ = false;
    // Not known: escape, so that nothing is read as markup; ask again next time.
    bool markup = true;
    if (reply) {
        markup = false;
        const char* sender = g_dbus_message_get_sender(reply);
        self->markup_owner_ = sender ? sender : "";
        GVariant* body = g_dbus_message_get_body(reply);
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
            GVariantIter* caps = nullptr;
            const gchar* cap = nullptr;
            g_variant_get(body, "(as)", &caps);
            // "&s" lends the text from the reply instead of copying it, so the reply is released
            // only after the loop.
            while (g_variant_iter_next(caps, "&s", &cap)) {
                markup = markup || g_strcmp0(cap, "body-markup") == 0;
            }
            g_variant_iter_free(caps);
        }
        g_object_unref(reply);
        self->body_markup_ = markup;
    }
    // The queue is emptied whether or not the question succeeded, so nothing stays behind or goes
    // out twice. A moved-from vector has no promised content, hence the clear.
    auto waiting = std::move(self->waiting_);
    self->waiting_.clear();
    for (const auto& out : waiting) {
        // Withdrawn or replaced while it waited: nothing to send.
        auto it = self->posted_.find(out.key);
        // Two notify calls for one key before the answer get, say, tickets 1 and 2. The entry
        // holds 2, so only the second is sent.
        if (it != self->posted_.end() && it->second.ticket == out.ticket) {
            self->send(out, markup);
        }
    }
}

// Success means accepted for sending, not shown: a call that fails later just drops its entry,
// without telling the caller.
std::expected<void, std::string> DesktopNotifications::notify(app::Notification notification) {
    if (auto connected = connect(); !connected) {
        return connected;
    }
    if (server_gone_) {
        return std::unexpected(std::string("desktop notification: no notification server"));
    }
    Outgoing out;
    out.key = notification.key;
    out.ticket = ++tickets_;
    out.title = std::move(notification.title);
    out.body = std::move(notification.body);
    out.actions = std::move(notification.actions);
    if (auto it = posted_.find(out.key); it != posted_.end()) {
        // One still on its way is closed when its id arrives (its ticket no
        // longer matches); a shown one is replaced in place.
        out.replaces = it->second.server_id;
    }
    Posted posted;
    posted.ticket = out.ticket;
    posted.on_action = std::move(notification.on_action);
    if (!out.actions.empty()) {
        posted.first_action = out.actions.front().id;
    }
    // The new entry starts with server_id 0, even when it replaces a shown one, until its own
    // Notify is answered. It must be stored before out is moved into the queue, since out.key is
    // read here.
    posted_[out.key] = std::move(posted);
    if (body_markup_) {
        send(out, *body_markup_);
    } else {
        waiting_.push_back(std::move(out));
        ask_capabilities();
    }
    return {};
}

void DesktopNotifications::send(const Outgoing& out, bool markup) {
    const std::string body = markup ? text::escape_markup(out.body) : out.body;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // A click on the notification itself takes the first action.
    if (!out.actions.empty()) {
        // The list is flat pairs of id and label. With the actions yes/"Yes" and no/"No" it
        // becomes default, Yes, yes, Yes, no, No.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", out.actions.front().label.c_str());
    }
    for (const auto& action : out.actions) {
        g_variant_builder_add(&actions, "s", action.id.c_str());
        g_variant_builder_add(&actions, "s", action.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kApplicationId));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    // Expires never: it is withdrawn when the request is decided.
    GDBusMessage* message = server_call(
        "Notify", g_variant_new("(susssasa{sv}i)", app_name_.c_str(), out.replaces, icon_.c_str(),
                                out.title.c_str(), body.c_str(), &actions, &hints, 0));
    // The callback owns the NotifyCall and frees it on every path. It carries the key and ticket,
    // not a pointer to the entry, because the entry may be gone by then.
    g_dbus_connection_send_message_with_reply(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              kCallTimeoutMs, nullptr, cancel_, &on_notified,
                                              new NotifyCall{this, out.key, out.ticket});
    g_object_unref(message);
}

void DesktopNotifications::on_notified(GObject* source, GAsyncResult* result, void* data) {
    std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
    bool cancelled = false;
    GDBusMessage* reply = finish_call(source, result, cancelled);
    if (cancelled) {
        return;
    }
    auto* self = static_cast<DesktopNotifications*>(call->self);
    auto it = self->posted_.find(call->key);
    const bool wanted = it != self->posted_.end() && it->second.ticket == call->ticket;
    if (!reply) {
        // A failed call removes only its own entry; a newer one under the same key has another
        // ticket and stays.
        if (wanted) {
            self->posted_.erase(it);
        }
        return;
    }
    GVariant* answer = g_dbus_message_get_body(reply);
    const char* sender = g_dbus_message_get_sender(reply);
    if (answer && g_variant_is_of_type(answer, G_VARIANT_TYPE("(u)")) && sender) {
        guint32 id = 0;
        g_variant_get(answer, "(u)", &id);
        if (wanted) {
            it->second.server_id = id;
            it->second.server = sender;
        } else {
            // Withdrawn or replaced while the server took its time.
            self->close_on(sender, id);
        }
    } else if (wanted) {
        self->posted_.erase(it);
    }
    g_object_unref(reply);
}

// Addressed to the unique bus name, so a successor never gets an id that was not its own. No
// callback and no cancellable: the result is ignored, and the call does not depend on this
// object's life.
void DesktopNotifications::close_on(const std::string& server, unsigned id) {
    g_dbus_connection_call(bus_, server.c_str(), kPath, kName, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, nullptr, nullptr, nullptr);
}

void DesktopNotifications::withdraw(std::string_view key) {
    auto it = posted_.find(key);
    if (it == posted_.end()) {
        return;
    }
    // Copied out first, because erasing the entry destroys them.
    const unsigned id = it->second.server_id;
    const std::string server = it->second.server;
    posted_.erase(it);
    // One still on its way is closed when its id arrives. A shown one goes
    // to the server that showed it; one that has since left takes nothing.
    if (id != 0) {
        close_on(server, id);
    }
}

void DesktopNotifications::on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                                     const char* signal, GVariant* params, void* data) {
    auto* self = static_cast<DesktopNotifications*>(data);
    const std::string_view name = signal;
    guint32 id = 0;
    // Only the server that posted the notification speaks for it.
    auto find = [&]() {
        for (auto it = self->posted_.begin(); it != self->posted_.end(); ++it) {
            // An entry still waiting for its id has an empty server name, so it matches no sender,
            // even for a signal that carries id 0.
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
        // Undoes the extra pair added in send: "default" becomes the id of the first action. The
        // string is a copy, so it outlives the entry if the handler erases it. The entry itself
        // stays until it is closed, withdrawn or forgotten.
        std::string chosen = g_strcmp0(action, "default") == 0 ? it->second.first_action : action;
        auto handler = it->second.on_action; // may withdraw, and so erase, the entry
        handler(chosen);
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        // Whatever the reason, the entry goes without its handler being called, and a later
        // withdraw of that key does nothing.
        if (auto it = find(); it != self->posted_.end()) {
            self->posted_.erase(it);
        }
    }
}

} // namespace kestrovan::platform
