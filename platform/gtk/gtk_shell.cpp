// The shell's life: the web context with the app's scheme, the main window,
// quitting, the tray and the browser opener. Windows, the page channel and
// the scheme server live in gtk_windows.cpp, page_channel.cpp and
// app_scheme.cpp.
#include "desktop_session.hpp"
#include "gtk_window.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/oauth.hpp"
#include "main_thread.hpp"
#include "sni_tray.hpp"
#include "tray_glyph.hpp"

#include <expected>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace kestrovan::platform {

// Connected by init() only when automation is configured. It names the app to the WebDriver
// session, then hands the same shell pointer on to the handler that supplies the view.
void WindowCallbacks::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                            gpointer shell) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kestrovan-desktop");
    webkit_automation_session_set_application_info(session, info);
    // The session holds its own reference to the info, so this drops only the one taken at
    // creation.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(&WindowCallbacks::on_automation_create_view), shell);
}

// A WebDriver session asks for a browsing context: it gets the main window,
// which the app opened at start.
WebKitWebView* WindowCallbacks::on_automation_create_view(WebKitAutomationSession*,
                                                          gpointer shell) {
    // Once the main window's record is gone, find gives null and the session gets no view.
    GtkShell::Window* w = static_cast<GtkShell*>(shell)->find("main");
    return w ? w->view : nullptr;
}

GtkShell::GtkShell(GtkShellConfig config) : config_(std::move(config)) {}

GtkShell::~GtkShell() {
    // Handlers go before their widget: gtk_widget_destroy emits "destroy", and a handler still
    // connected would run with this record in the middle of the loop over windows_. Matching by
    // data removes those connected with the record, whichever signal they serve.
    for (auto& [_, w] : windows_) {
        if (w->window) {
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            g_signal_handlers_disconnect_by_data(w->view, w.get());
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view),
                                                 w.get());
            gtk_widget_destroy(w->window);
        }
    }
    windows_.clear();
    // The display, the web context and the main loop outlive the shell: no
    // handler or queued call of theirs may reach it afterwards.
    if (monitors_changed_) {
        g_signal_handlers_disconnect_by_data(toast_display(), this);
    }
    // A non-zero id is an idle still waiting to run with this shell, so it is removed from the
    // main loop here.
    if (monitors_change_source_ != 0) {
        g_source_remove(monitors_change_source_);
    }
    // Null when init() never ran or stopped before creating the context.
    if (context_) {
        g_signal_handlers_disconnect_by_data(context_, this);
        g_object_unref(context_);
    }
}

void GtkShell::report(std::string_view line) const {
    if (config_.report_for_tests) {
        std::cerr << "kestrovan-desktop test: " << line << '\n';
    }
}

void GtkShell::report_backend() const {
    GdkDisplay* display = gdk_display_get_default();
    // GdkX11Display, GdkWaylandDisplay, ...
    std::string name = display ? G_OBJECT_TYPE_NAME(display) : "none";
    // "GdkWaylandDisplay" has 17 characters: less 3 for "Gdk" and 7 for "Display", the 7 from
    // index 3 are "Wayland", reported as "wayland". A name passing both tests has at least 10
    // characters, so the length cannot wrap below zero. Other names, and "none" without a display,
    // are only lowercased.
    if (name.starts_with("Gdk") && name.ends_with("Display")) {
        name = name.substr(3, name.size() - 3 - 7);
    }
    for (auto& c : name) {
        c = static_cast<char>(g_ascii_tolower(c));
    }
    report("display " + name);
    if (toast_display_) {
        report(std::string("toast-display ") + G_OBJECT_TYPE_NAME(toast_display_));
    }
}

std::expected<void, std::string> GtkShell::init() {
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", config_.data_dir.c_str(),
                                        "base-cache-directory", config_.cache_dir.c_str(), nullptr);
    if (!data) {
        return std::unexpected(std::string("cannot create the website data manager"));
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps the data manager alive from here on.
    g_object_unref(data);
    // WebKit wants the sandbox chosen before the context starts its first web process, so this
    // stays ahead of any window.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme handler gets this shell as a bare pointer with no destroy notify, so the shell
    // must outlive the requests it serves. The temporary string gives the view a terminating null
    // and lasts until the call returns.
    webkit_web_context_register_uri_scheme(
        context_, std::string(kAppScheme).c_str(),
        reinterpret_cast<WebKitURISchemeRequestCallback>(&GtkShell::on_scheme_request), this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());
    if (config_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(&WindowCallbacks::on_automation_started), this);
    }
    return {};
}

std::expected<void, std::string> GtkShell::open_main_window(bool visible) {
    app::WindowSpec spec;
    spec.label = "main";
    spec.visible = visible;
    spec.title = config_.product_name;
    spec.width = 920;
    spec.height = 860;
    // On failure the error goes back as it is, and neither the size limit nor the shortcut is set
    // up.
    if (auto built = build_window(spec); !built) {
        return built;
    }
    Window* w = find("main");
    GdkGeometry hints{};
    hints.min_width = 680;
    hints.min_height = 600;
    // Only the minimum is flagged, so GTK ignores the other, zeroed fields. The window opens at
    // 920 by 860 and can shrink to 680 by 600.
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_accel_group_connect(
        accel, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
        g_cclosure_new(G_CALLBACK(&WindowCallbacks::on_quit_key), this, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
    // The window holds its own reference, so the group and its Ctrl+Q closure live as long as the
    // window needs them.
    g_object_unref(accel);
    return {};
}

void GtkShell::quit(int code) {
    // The namespace is spelled out because the plain name would find the member run_on_main, which
    // goes through post_to_main.
    platform::run_on_main([this, code] {
        // The first call wins: after quit(0), a quit(3) leaves the exit code at 0 and does not
        // call gtk_main_quit again.
        if (quitting_) {
            return;
        }
        quitting_ = true;
        exit_code_ = code;
        gtk_main_quit();
    });
}

void GtkShell::exit(int code) {
    quit(code);
}

std::expected<std::unique_ptr<app::TrayHost>, std::string>
GtkShell::create_tray(app::TrayIconSpec spec) {
    assert_main_thread();
    return create_sni_tray(std::move(spec), config_.product_name, TrayGlyph{tray_glyph_png()});
}

std::expected<void, std::string> GtkShell::notify(app::Notification notification) {
    assert_main_thread();
    if (!notifications_) {
        notifications_ =
            std::make_unique<DesktopNotifications>(config_.product_name, kApplicationId);
    }
    // Copied first, because the notification is moved away before the report needs its key.
    auto key = notification.key;
    auto posted = notifications_->notify(std::move(notification));
    report("notification " + key + (posted ? " posted" : " failed: " + posted.error()));
    return posted;
}

void GtkShell::withdraw_notification(std::string_view key) {
    assert_main_thread();
    // Before the first notify() there is no notifier and so nothing to withdraw.
    if (notifications_) {
        notifications_->withdraw(key);
    }
}

void GtkShell::run_on_main(std::function<void()> task) {
    post_to_main(std::move(task));
}

std::expected<void, std::string> open_in_browser(std::string_view url) {
    // The address is checked before the system sees it, so a refused one launches nothing.
    if (!oauth::browser_may_open(url)) {
        return std::unexpected(
            std::string("only https:// and loopback http:// addresses are opened"));
    }
    GError* error = nullptr;
    std::string target(url);
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        // The system's message alone: the caller names the step.
        std::string text = error ? error->message : "unknown error";
        // The message belongs to the error, so it is copied into text before the error is freed.
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    return {};
}

std::expected<void, std::string> GtkShell::open_url(std::string_view url) {
    return open_in_browser(url);
}

} // namespace kestrovan::platform
