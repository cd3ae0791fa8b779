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

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace kestrovan::platform {

// A text for a body the server reads as markup: & < > " ' escaped.
std::string escape_notification_markup(std::string_view text);

class DesktopNotifications {
public:
    // `app_name` and `icon` as the notification server shows them.
    DesktopNotifications(std::string app_name, std::string icon);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    std::expected<void, std::string> notify(app::Notification notification);
    void withdraw(std::string_view key);

private:
    std::expected<void, std::string> connect();
    // Whether the server reads bodies as markup; asked once per server.
    bool body_markup();
    // Forgets what was posted by any server but `owner` (empty: all).
    void forget_except(std::string_view owner);
    static void on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                          const char* signal, GVariant* params, void* data);
    static void on_owner(GDBusConnection*, const char*, const char* owner, void* data);
    static void on_owner_gone(GDBusConnection*, const char*, void* data);

    struct Posted {
        unsigned server_id = 0;
        std::string server; // the unique bus name that answered Notify
        std::function<void(const std::string&)> on_action;
        std::string first_action;
    };
    std::string app_name_;
    std::string icon_;
    GDBusConnection* bus_ = nullptr;
    unsigned subscription_ = 0;
    unsigned watch_ = 0;
    std::optional<bool> body_markup_; // what markup_owner_ said
    std::string markup_owner_;
    std::map<std::string, Posted, std::less<>> posted_; // by the app's key
};

} // namespace kestrovan::platform
