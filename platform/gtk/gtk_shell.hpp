#pragma once
// The window shell on GTK 3 and WebKitGTK: windows with web views showing the
// embedded UI from the kestrovan:// scheme, the page <-> core message
// channel, events to pages, monitors, the tray and the browser opener. Every
// method that touches GTK runs on the main thread.
#include "desktop_notifications.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/page_message.hpp"
#include "kestrovan/app/platform.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

typedef struct _GdkDevice GdkDevice;
typedef struct _GdkDisplay GdkDisplay;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;

namespace kestrovan::platform {

inline constexpr std::string_view kAppScheme = "kestrovan";
inline constexpr std::string_view kAppOrigin = "kestrovan://app";

struct GtkShellConfig {
    std::string product_name; // the tray title
    std::string data_dir;     // persistent website data (local storage)
    std::string cache_dir;
    // The web inspector and GTK's; without them both stay closed whatever
    // the user's settings say or a property editor sets.
    bool developer_extras = false;
    bool report_for_tests = false; // page loads and commands as lines on stderr
    // WebDriver drives the windows: the web context allows automation and
    // every web view is created as controlled by it.
    bool automation = false;
    // Serve the pages from this folder instead of the embedded files (tests).
    std::optional<std::filesystem::path> ui_dir;
    // Act as on a compositor without layer-shell (tests on sway).
    bool layer_shell_hidden = false;
};

// True for an address inside the app's own pages.
bool is_app_uri(std::string_view uri);
// A call from the page showing `page_uri` (null before anything loaded): its
// decoded message, or the text the page is refused with. A page outside the
// app's own origin is refused before its message is read.
std::expected<app::PageMessage, std::string> read_page_call(const char* page_uri, const char* json);
// Turns WebKit's developer extras off in `settings` and turns them off again
// whenever something sets them.
void keep_developer_extras_off(WebKitSettings* settings);
// True for an address that may be handed to the default browser.
bool is_external_uri(std::string_view uri);
// Hands a sign-in address to the default browser: only https addresses and
// http ones to this computer. A failure carries the system's message alone.
std::expected<void, std::string> open_in_browser(std::string_view url);

class GtkShell final : public app::Shell {
public:
    explicit GtkShell(GtkShellConfig config);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // The web context with the app's scheme; after gtk_init, before windows.
    std::expected<void, std::string> init();
    // Where page commands go; set before the first page loads.
    void attach(app::Application& app) { app_ = &app; }

    // The main window, as the app opens it at start (with its minimum size
    // and Ctrl+Q); started at login it may open hidden.
    std::expected<void, std::string> open_main_window(bool visible = true);
    // Leaves the main loop; run's exit status becomes `code`.
    void quit(int code);
    int exit_code() const { return exit_code_; }
    // Tells tests which GDK backend the display runs on.
    void report_backend() const;
    // From now on the app's windows drop button and key events that another
    // X client made up (XTEST devices, sent events) before any widget or page
    // sees them, and button presses from a device other than the one that last
    // moved the pointer for real. For XWayland: there no X client has a reason
    // to drive the app, and every one can.
    void ignore_synthetic_input();
    // The toast goes on this display (an X display beside the app's Wayland
    // one) and is placed on its monitors; set before the first toast.
    void set_toast_display(GdkDisplay* display) { toast_display_ = display; }

    // Shell
    std::expected<void, std::string> emit_all(std::string_view event,
                                              const nlohmann::ordered_json& payload) override;
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             const nlohmann::ordered_json& payload) override;
    bool has_window(std::string_view label) override;
    std::expected<void, std::string> build_window(const app::WindowSpec& spec) override;
    std::expected<void, std::string> show_window(std::string_view label) override;
    std::expected<void, std::string> hide_window(std::string_view label) override;
    std::expected<void, std::string> unminimize_window(std::string_view label) override;
    std::expected<void, std::string> minimize_window(std::string_view label) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    void set_accessible_name(std::string_view label, std::string_view name) override;
    std::expected<void, std::string> set_window_size(std::string_view label, int width,
                                                     int height) override;
    std::expected<void, std::string> set_window_position(std::string_view label, int x,
                                                         int y) override;
    void on_close_requested(std::string_view label, std::function<bool()> handler) override;
    std::expected<std::optional<app::Monitor>, std::string> primary_monitor() override;
    std::expected<std::vector<app::Monitor>, std::string> monitors() override;
    std::optional<app::Monitor> active_monitor() override;
    void on_monitors_changed(std::function<void()> handler) override;
    std::expected<std::unique_ptr<app::TrayHost>, std::string>
    create_tray(app::TrayIconSpec spec) override;
    std::expected<void, std::string> open_url(std::string_view url) override;
    void exit(int code) override;
    std::expected<void, std::string> notify(app::Notification notification) override;
    void withdraw_notification(std::string_view key) override;
    void run_on_main(std::function<void()> task) override;
    bool ignores_synthetic_input() const override { return synthetic_input_ignored_; }

    struct Window; // one GtkWindow with its web view

private:
    std::expected<void, std::string> emit(std::optional<std::string> label, std::string_view event,
                                          const nlohmann::ordered_json& payload);
    Window* find(std::string_view label);
    void handle_message(Window& window, const char* json, void* reply, void* js_context);
    void window_destroyed(const std::string& label);
    void report(std::string_view line) const;
    // Where the toast goes and whose monitors place it.
    GdkDisplay* toast_display() const;

    static void on_scheme_request(void* request, void* data);
    friend struct WindowCallbacks;

    GtkShellConfig config_;
    app::Application* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::unique_ptr<DesktopNotifications> notifications_;
    int exit_code_ = 0;
    bool quitting_ = false;
    std::function<void()> monitors_changed_;
    unsigned monitors_change_source_ = 0; // the idle that reports a burst of changes
    bool synthetic_input_ignored_ = false;
    // The device of the last pointer motion that no client made up.
    GdkDevice* pointer_moved_by_ = nullptr;
    GdkDisplay* toast_display_ = nullptr;
};

} // namespace kestrovan::platform
