/*
 * Shows one pending request in a small window and relays the page's outcome as events. Showing
 * stores the payload under the lock first, then builds the window if there is none, places it,
 * names it, shows it and sends it the payload. The stored copy is what get() returns and what
 * tells replace_toast that a toast is up, so hiding clears it. Only a poisoned lock or a failed
 * window build is reported by show(); the results of the other shell calls are dropped.
 */
#include "approval_toast.hpp"

#include "event_table.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/tray.hpp"
#include "kestrovan/text.hpp"
#include "page_records.hpp"
#include "unicode_text.hpp"

#include <cmath>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

namespace kestrovan::app {
namespace {

// Rounds to the nearest integer, halves away from zero.
int n(double v) {
    return static_cast<int>(std::lround(v));
}

// The page's limit for a summary shown as it is.
constexpr std::size_t kSummaryMax = 140;

} // namespace

// Each logical size is scaled and rounded by itself before it is subtracted. On a 1920 pixel wide
// monitor at 0,0 with scale 1.5 the card lands at 1920 - 600 - 24 = 1296 and 78, and the window,
// 24 further up and left for the shadow, at 1272 and 54.
Point toast_position(const Monitor& monitor) {
    // A monitor that reports no usable scale is treated as unscaled.
    const double s = std::isfinite(monitor.scale) && monitor.scale > 0 ? monitor.scale : 1.0;
    const Point card{monitor.x + monitor.width - n(kToastWidth * s) - n(kToastMarginRight * s),
                     monitor.y + n(kToastMarginTop * s)};
    return {card.x - n(kToastShadow * s), card.y - n(kToastShadow * s)};
}

WindowSpec toast_window_spec() {
    WindowSpec spec;
    spec.label = std::string(kToastLabel);
    spec.page = "index.html";
    spec.title = "Kestrovan Approval";
    spec.width = kToastWindowWidth;
    spec.height = kToastWindowHeight;
    spec.shadow_margin = kToastShadow;
    spec.resizable = false;
    spec.decorations = false;
    spec.transparent = true;
    spec.always_on_top = true;
    // Not a window to switch to: no taskbar, pager or Alt+Tab entry, and no
    // "is ready" notice from desktops that flag windows shown beside the
    // focused one.
    spec.skip_taskbar = true;
    spec.notification = true;
    spec.visible = false;
    spec.focused = false;
    // These are the window's margins, not the card's: 52 - 16 = 36 from the top and 16 - 16 = 0
    // from the right, the place toast_position gives at scale 1.
    spec.top_right =
        WindowSpec::Margins{kToastMarginTop - kToastShadow, kToastMarginRight - kToastShadow};
    return spec;
}

// The line starts as a fixed text, gives way to plugin and action, and then to a usable summary.
// at() throws on a missing key, so each lookup has its own check before it.
std::string toast_accessible_name(const nlohmann::ordered_json& payload) {
    std::string line = "tool \xC2\xB7 action";
    if (payload.is_object() && payload.contains("item")) {
        const auto& item = payload.at("item");
        auto digest = digest_pending_items(nlohmann::ordered_json::array({item}), 1);
        if (!digest.empty()) {
            line = digest.front().plugin + " \xC2\xB7 " + digest.front().action;
        }
        if (item.is_object() && item.contains("payload") && item.at("payload").is_object()) {
            const auto& p = item.at("payload");
            if (auto it = p.find("summary"); it != p.end() && it->is_string()) {
                const auto& raw = it->get_ref<const std::string&>();
                const std::string_view summary = text::trim(raw);
                // The line break is looked for in the untrimmed text, so a summary that merely
                // ends in one is turned down too. The length is that of the trimmed text, counted
                // in Unicode scalars and not bytes: 139 pass, 140 do not.
                if (!summary.empty() && raw.find('\n') == std::string::npos &&
                    unicode::scalar_count(summary) < kSummaryMax) {
                    line = std::string(summary);
                }
            }
        }
    }
    return "Approval needed: " + display_text(line, std::numeric_limits<std::size_t>::max());
}

void position_toast(Shell& shell) {
    (void)shell.set_window_size(kToastLabel, kToastWindowWidth, kToastWindowHeight);
    std::optional<Monitor> monitor = shell.active_monitor();
    if (!monitor) {
        // The call can fail, or succeed without naming a primary monitor; both cases go on to the
        // full list.
        if (auto primary = shell.primary_monitor(); primary && *primary) {
            monitor = **primary;
        } else if (auto all = shell.monitors(); all && !all->empty()) {
            monitor = all->front();
        }
    }
    if (!monitor) {
        return;
    }
    auto at = toast_position(*monitor);
    (void)shell.set_window_position(kToastLabel, at.x, at.y);
}

void replace_toast(Shell& shell, ApprovalToast& toast) {
    auto held = toast.get();
    // A poisoned lock, no payload or no window all mean that no toast is up, so a monitor change
    // never brings back one that was hidden.
    if (!held || held->is_null() || !shell.has_window(kToastLabel)) {
        return;
    }
    position_toast(shell);
    (void)shell.show_window(kToastLabel);
}

std::expected<void, std::string> ApprovalToast::show(const nlohmann::ordered_json& payload) {
    // Comes before the window is touched: if the lock is poisoned, show() ends here and no window
    // appears without a payload behind it. A newer request simply replaces the one held.
    auto stored = state_.with([&](std::optional<nlohmann::ordered_json>& held) { held = payload; });
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (!shell_.has_window(kToastLabel)) {
        if (auto built = shell_.build_window(toast_window_spec()); !built) {
            return std::unexpected("approval toast window: " + built.error());
        }
        position_toast(shell_);
    }
    // Needed for a window that already existed too, since the user may have moved to another
    // monitor since the last show.
    position_toast(shell_);
    // Named before it shows, so the window appears with the request's name.
    shell_.set_accessible_name(kToastLabel, toast_accessible_name(payload));
    (void)shell_.show_window(kToastLabel);
    (void)shell_.emit_to(kToastLabel, event::kApprovalToastPayload.name, payload);
    return {};
}

std::expected<nlohmann::ordered_json, std::string> ApprovalToast::get() {
    // The caller gets a copy, so it can read the payload without holding the lock. An empty slot
    // comes back as JSON null.
    return state_.with([](std::optional<nlohmann::ordered_json>& held) {
        return held.value_or(nlohmann::ordered_json());
    });
}

void ApprovalToast::hide() {
    // A poisoned lock keeps the payload; the window is hidden all the same.
    (void)state_.with([](std::optional<nlohmann::ordered_json>& held) { held.reset(); });
    if (shell_.has_window(kToastLabel)) {
        (void)shell_.hide_window(kToastLabel);
    }
}

void ApprovalToast::done(std::string_view request_id, std::string_view decision) {
    // The record takes the decision first, the reverse of the parameter order. Both are strings,
    // so the compiler would accept them the wrong way round.
    const ToastDone done{std::string(decision), std::string(request_id)};
    (void)shell_.emit_all(event::kApprovalToastDone.name, done.to_json());
}

void ApprovalToast::open_inbox(std::string_view request_id) {
    show_main(shell_);
    const ToastOpenInbox open{std::string(request_id)};
    (void)shell_.emit_all(event::kApprovalToastOpenInbox.name, open.to_json());
}

} // namespace kestrovan::app
