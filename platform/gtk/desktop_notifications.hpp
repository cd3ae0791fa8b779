#pragma once
// Desktop notifications over the freedesktop Notifications interface on the
// session bus: posted and closed by the app's own keys, and the actions the
// user picks handed back. Main thread only.
#include "kestrovan/app/platform.hpp"

#include <expected>
#include <map>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace kestrovan::platform {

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
    static void on_signal(GDBusConnection*, const char*, const char*, const char*,
                          const char* signal, GVariant* params, void* data);

    struct Posted {
        unsigned server_id = 0;
        std::function<void(const std::string&)> on_action;
        std::string first_action;
    };
    std::string app_name_;
    std::string icon_;
    GDBusConnection* bus_ = nullptr;
    unsigned subscription_ = 0;
    std::map<std::string, Posted, std::less<>> posted_; // by the app's key
};

} // namespace kestrovan::platform
