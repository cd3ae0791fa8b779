#pragma once
// Desktop notifications over the freedesktop Notifications interface on the
// session bus: posted and closed by the app's own keys, and the actions the
// user picks handed back. Main thread only.
//
// A signal about a notification counts only when it comes from the
// connection that answered its Notify: any client on the bus can send a
// signal named ActionInvoked to the app. When the server's name changes
// owner, the ids posted before mean nothing any more and are forgotten.
#include "kestrovan/app/platform.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GCancellable GCancellable;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;

namespace kestrovan::platform {

// Posts and withdraws notifications without waiting: every call to the
// server is asynchronous, so a server that is slow or hung never holds the
// main loop. A notification withdrawn or replaced before the server gave its
// id is closed as soon as the id arrives.
class DesktopNotifications {
public:
    // `app_name` and `icon` as the notification server shows them.
    DesktopNotifications(std::string app_name, std::string icon);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Sends the notification; an error only when there is no session bus or
    // no notification server on it.
    std::expected<void, std::string> notify(app::Notification notification);
    void withdraw(std::string_view key);

private:
    // A notification on its way to the server.
    struct Outgoing {
        std::string key;
        std::uint64_t ticket = 0;
        unsigned replaces = 0;
        std::string title;
        std::string body;
        std::vector<app::NotificationAction> actions;
    };
    struct Posted {
        std::uint64_t ticket = 0; // which Notify call this entry waits for
        unsigned server_id = 0;   // 0 until the server answered
        std::string server;       // the unique bus name that answered Notify
        std::function<void(const std::string&)> on_action;
        std::string first_action;
    };

    std::expected<void, std::string> connect();
    void send(const Outgoing& out, bool markup);
    // Asks the server once whether it reads bodies as markup, then sends
    // what waited for the answer.
    void ask_capabilities();
    void close_on(const std::string& server, unsigned id);
    // Forgets what was posted by any server but `owner` (empty: all).
    void forget_except(std::string_view owner);
    static void on_capabilities(GObject* source, GAsyncResult* result, void* data);
    static void on_notified(GObject* source, GAsyncResult* result, void* data);
    static void on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                          const char* signal, GVariant* params, void* data);
    static void on_owner(GDBusConnection*, const char*, const char* owner, void* data);
    static void on_owner_gone(GDBusConnection*, const char*, void* data);

    std::string app_name_;
    std::string icon_;
    GDBusConnection* bus_ = nullptr;
    GCancellable* cancel_ = nullptr; // cancelled when this object goes
    unsigned subscription_ = 0;
    unsigned watch_ = 0;
    bool server_gone_ = false;        // the name has no owner (known once watched)
    std::optional<bool> body_markup_; // what markup_owner_ said
    std::string markup_owner_;
    bool asking_capabilities_ = false;
    std::vector<Outgoing> waiting_; // for the capabilities' answer
    std::uint64_t tickets_ = 0;
    std::map<std::string, Posted, std::less<>> posted_; // by the app's key
};

} // namespace kestrovan::platform
