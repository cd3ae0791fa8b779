#pragma once
// The approval toast: a small always-on-top window near the top right corner
// of the primary monitor that shows one pending request. The native side owns
// the window and the last payload, and relays the page's outcome as events.
#include "kestrovan/app/lock.hpp"
#include "kestrovan/app/platform.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::app {

inline constexpr std::string_view kToastLabel = "approval-toast";
inline constexpr int kToastWidth = 400; // the visible card, logical pixels
inline constexpr int kToastHeight = 340;
inline constexpr int kToastMarginTop = 52; // the card's distance from the monitor's edges
inline constexpr int kToastMarginRight = 16;
// Undecorated transparent windows get no shadow from most compositors, so the
// page draws the card's shadow itself in a transparent band this wide around
// the card (the toast page's panel inset). The window is that much larger on
// every side and placed that much further up and left, so the card keeps its
// place; with the band as wide as the right margin the window ends exactly at
// the monitor's edge, where no window manager pushes it back.
inline constexpr int kToastShadow = kToastMarginRight;
inline constexpr int kToastWindowWidth = kToastWidth + 2 * kToastShadow;
inline constexpr int kToastWindowHeight = kToastHeight + 2 * kToastShadow;

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// Where the toast window goes on a monitor, in physical pixels: its card 16
// logical pixels from the right edge and 52 below the top edge.
Point toast_position(const Monitor& monitor);

// The window the toast is built with (hidden, unfocused, borderless).
WindowSpec toast_window_spec();

// What a screen reader calls the toast window while it shows `payload`:
// "Approval needed: " and the request's summary line as the page shows it
// (the summary when it is one short line, else "plugin · action").
std::string toast_accessible_name(const nlohmann::ordered_json& payload);

// Sizes the toast and places it on the monitor the user works on, else the
// primary monitor, else the first one; without monitor information the window
// keeps its place. Failures ignored.
void position_toast(Shell& shell);

class ApprovalToast;
// After a monitor was plugged in or unplugged: a toast that is up (it holds a
// payload) is placed and shown again, so one whose monitor went away comes
// back on a monitor that remains.
void replace_toast(Shell& shell, ApprovalToast& toast);

class ApprovalToast {
public:
    explicit ApprovalToast(Shell& shell) : shell_(shell) {}
    ApprovalToast(const ApprovalToast&) = delete;
    ApprovalToast& operator=(const ApprovalToast&) = delete;

    // `payload` is the decoded toast payload with its members in record order.
    std::expected<void, std::string> show(const nlohmann::ordered_json& payload);
    // The stored payload, or null.
    std::expected<nlohmann::ordered_json, std::string> get();
    void hide();
    void done(std::string_view request_id, std::string_view decision);
    void open_inbox(std::string_view request_id);

    PoisonLock<std::optional<nlohmann::ordered_json>>& state() { return state_; }

private:
    Shell& shell_;
    PoisonLock<std::optional<nlohmann::ordered_json>> state_{"toast state lock poisoned"};
};

} // namespace kestrovan::app
