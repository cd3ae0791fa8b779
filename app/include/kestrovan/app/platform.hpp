#pragma once
// The small interfaces through which the application layer reaches the
// platform. Implementations live in platform/ (real) and tests/ (fakes); the
// product wires one of each in its composition root.
#include "kestrovan/http.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::app {

// Generic-password store keyed by (service, account). Error texts are the
// system's own description and never contain the secret.
class Keychain {
public:
    virtual ~Keychain() = default;
    // std::nullopt when no item exists.
    virtual std::expected<std::optional<std::string>, std::string>
    get(std::string_view service, std::string_view account) = 0;
    virtual std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                                 std::string_view secret) = 0;
    // Deleting an absent item succeeds.
    virtual std::expected<void, std::string> remove(std::string_view service,
                                                    std::string_view account) = 0;
    // Asked after an operation failed: an error when the store itself cannot
    // be reached (no keychain service, no default collection), so the failure
    // is reported as the store's and not as the item's.
    virtual std::expected<void, std::string> reachable() { return {}; }
    // Before a session is kept: makes sure items can be written (a keyring
    // may first have to create its default collection, asking the user);
    // an error the user can act on when they cannot.
    virtual std::expected<void, std::string> prepare() { return {}; }
    // The application is going away: a call waiting for the user (an unlock
    // prompt) ends now with an error, and later ones do not wait. Any thread.
    virtual void shut_down() {}
};

// One entry of a tray menu: a plain item, a submenu (non-empty children) or a separator.
struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;
    std::vector<MenuItem> children;

    static MenuItem make_separator() {
        MenuItem m;
        m.separator = true;
        return m;
    }
    bool operator==(const MenuItem&) const = default;
};
using MenuModel = std::vector<MenuItem>;

// A tray icon created by the shell. Methods may be called from any thread; the
// implementation marshals onto its main loop.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual std::expected<void, std::string> set_tooltip(std::string_view text) = 0;
    virtual std::expected<void, std::string> set_menu(const MenuModel& menu) = 0;
    // While requests wait the icon asks for attention (its attention status
    // and icon); otherwise it is shown as active.
    virtual std::expected<void, std::string> set_needs_attention(bool needed) = 0;
};

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    MenuModel menu;
    std::function<void(const std::string& id)> on_menu_click; // called on the main thread
    std::function<void()> on_activate;                        // left click released
};

// A desktop notification about one thing the app knows by `key`.
struct NotificationAction {
    std::string id;
    std::string label;
    bool operator==(const NotificationAction&) const = default;
};
struct Notification {
    std::string key;
    std::string title;
    std::string body;
    std::vector<NotificationAction> actions;
    // The id of the action the user chose; called on the main thread.
    std::function<void(const std::string& action)> on_action;
};

struct Monitor {
    int x = 0; // physical pixels
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1.0;
};

struct WindowSpec {
    std::string label;
    std::string page = "index.html";
    std::string title;
    int width = 0; // logical pixels
    int height = 0;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focused = true;
    // Announced to assistive technology as a notification, not a frame.
    bool notification = false;
    // A transparent band this wide (logical pixels) along every edge in
    // which the page draws a shadow; clicks there go to the windows below.
    int shadow_margin = 0;
    // Set for a notice held at the top right corner of the primary monitor,
    // this far (logical pixels) from its edges. Where windows cannot place
    // themselves (Wayland) the shell pins it there on its own.
    struct Margins {
        int top = 0;
        int right = 0;
    };
    std::optional<Margins> top_right;
};

// What commands, the tray and the toast need of the window shell. Called on
// the main (dispatch) thread unless noted.
class Shell {
public:
    virtual ~Shell() = default;

    // Events: to every page, or to the pages of one window label. Thread-safe.
    virtual std::expected<void, std::string> emit_all(std::string_view event,
                                                      const nlohmann::ordered_json& payload) = 0;
    virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                     const nlohmann::ordered_json& payload) = 0;

    virtual bool has_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> build_window(const WindowSpec& spec) = 0;
    virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> minimize_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
    // The name assistive technology gives the window in place of its title.
    virtual void set_accessible_name(std::string_view label, std::string_view name) {
        (void)label;
        (void)name;
    }
    virtual std::expected<void, std::string> set_window_size(std::string_view label, int width,
                                                             int height) = 0; // logical
    virtual std::expected<void, std::string> set_window_position(std::string_view label, int x,
                                                                 int y) = 0; // physical
    // Intercepts the close request of a window: the handler returns true to
    // cancel the close.
    virtual void on_close_requested(std::string_view label, std::function<bool()> handler) = 0;

    virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
    virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
    // The monitor the user works on: the one holding the active window, else
    // the one under the pointer; std::nullopt where the shell cannot tell.
    virtual std::optional<Monitor> active_monitor() { return std::nullopt; }
    // `handler` runs on the main thread after a monitor was plugged in or
    // unplugged. A shell without monitor events never calls it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the shells keep it
    virtual void on_monitors_changed(std::function<void()> /*handler*/) {}

    virtual std::expected<std::unique_ptr<TrayHost>, std::string>
    create_tray(TrayIconSpec spec) = 0;

    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
    virtual void exit(int code) = 0;

    // Posts a desktop notification, replacing one with the same key; an
    // error when no notification server answers. Withdrawing an unknown key
    // does nothing.
    virtual std::expected<void, std::string> notify(Notification notification) = 0;
    virtual void withdraw_notification(std::string_view key) = 0;

    // Runs `task` on the main thread soon; callable from any thread. The task
    // is queued, never run before the call returns, so a caller may hold its
    // own locks while posting. Workers hand their results over this way.
    virtual void run_on_main(std::function<void()> task) = 0;

    // Whether the windows ignore clicks and keys that other programs make up
    // (where any program could press Approve that way).
    virtual bool ignores_synthetic_input() const { return false; }
};

// Local confirmation of the user's presence before an approval.
class LocalPresence {
public:
    enum class Outcome { Approved, Denied };
    virtual ~LocalPresence() = default;
    // An error is the reason the confirmation is unavailable.
    virtual std::expected<Outcome, std::string> confirm(std::string_view prompt) = 0;
    // The application is going away: a confirmation waiting for the user
    // ends now, and later ones at once, as unavailable. Any thread.
    virtual void shut_down() {}
};

// Builds a transport for each broker call of a command.
class TransportFactory {
public:
    virtual ~TransportFactory() = default;
    virtual std::unique_ptr<http::Transport> make() = 0;
    // The application is going away: the broker calls in flight end now and
    // later ones fail at once, each with a transport failure. Any thread.
    virtual void shut_down() {}
};

} // namespace kestrovan::app
