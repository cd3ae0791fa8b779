#pragma once
// The tray: its copy of the pending requests pushed by the page, the tooltip,
// the menu model built from them, menu clicks turned into "tray-verdict"
// events, and the refresh thread that re-applies tooltip and menu. The tray
// never talks to the broker.
//
// A request's entries are named by its request id ("approve:<id>"), and a
// click is looked up among the entries of the menu the icon was last given,
// never by position: the list changes at every poll and verdict, so a
// position names another request a moment later. The request the entry
// showed must still be pending, unchanged, or the click decides nothing.
#include "kestrovan/app/lock.hpp"
#include "kestrovan/app/platform.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrovan::app {

inline constexpr std::string_view kTrayId = "kestrovan-desktop-tray";
inline constexpr std::size_t kTrayMaxItems = 8;
inline constexpr std::size_t kTrayMenuItems = 6;
// What a click on a request the menu no longer shows, or whose request is
// gone or changed, tells the user.
inline constexpr std::string_view kNothingDecided =
    "That request is no longer pending; nothing was decided.";
inline constexpr std::chrono::milliseconds kTrayRefreshPeriod = std::chrono::seconds(6);

// The tray's digest of one pending request.
struct TrayPendingItem {
    std::string request_id;
    std::string payload_hash;
    std::string host_instance;
    std::string title;
    std::string risk;
    std::string nonce;
    std::string plugin;
    std::string action;
    std::optional<std::string> profile_id;

    bool operator==(const TrayPendingItem&) const = default;
};

// Digests the first 8 elements of a pending-items array; elements without a
// non-empty string `request_id` are dropped but still count toward the 8.
// Anything but an array gives no items.
std::vector<TrayPendingItem> digest_pending_items(const nlohmann::ordered_json& items);

// Shortens a text to `max` Unicode scalar values, ending in "…" when cut.
std::string truncate(std::string_view text, std::size_t max);

std::string tooltip_text(std::uint64_t pending_count);

// The menu for a list of items: open entries, one submenu for each of the
// first six items (a request id listed twice is shown once), quit.
MenuModel build_menu(const std::vector<TrayPendingItem>& items);

// The "tray-verdict" event payload, members in the order the page expects.
nlohmann::ordered_json tray_verdict_request(const TrayPendingItem& item, std::string_view decision,
                                            std::uint32_t quiet_minutes);

// Brings the main window forward: show, un-minimise, focus; failures ignored.
void show_main(Shell& shell);

// The tray state and behaviour. One per application.
class Tray {
public:
    explicit Tray(Shell& shell, std::chrono::milliseconds refresh_period = kTrayRefreshPeriod);
    // Stops the refresh thread and drops the icon.
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Commands.
    void set_pending_items(const nlohmann::ordered_json& items);
    void set_pending_count(std::uint32_t count);
    void set_quiet_after_approve(std::uint32_t minutes) { quiet_minutes_ = minutes; }
    void set_origin(std::string_view origin);

    std::string tooltip() const { return tooltip_text(pending_count_); }
    MenuModel rebuild_menu();
    // A click on an entry of the drawn menu. An approve or deny entry whose
    // request is gone or changed since it was drawn decides nothing: the
    // main window opens and a notification says kNothingDecided.
    void handle_menu_id(std::string_view id);
    void emit_verdict(const TrayPendingItem& item, std::string_view decision,
                      std::uint32_t quiet_minutes);

    // Creates the icon, hooks the main window's close and starts the refresh
    // thread. An error is the shell's text; the application runs on without a
    // tray.
    std::expected<void, std::string> setup();
    // One refresh step: the tooltip and a freshly built menu onto the icon,
    // each only when it differs from what the icon was last given.
    void refresh_once();

    // Inspection, and the locks themselves so a failure can be simulated.
    std::vector<TrayPendingItem> items_snapshot();
    std::uint64_t pending_count() const { return pending_count_; }
    std::uint32_t quiet_after_approve() const { return quiet_minutes_; }
    std::optional<std::string> origin();
    PoisonLock<std::vector<TrayPendingItem>>& items_lock() { return items_; }
    PoisonLock<std::optional<std::string>>& origin_lock() { return origin_; }

private:
    void refresh_loop(std::stop_token stop);
    // Records `menu` as the one the icon shows; under applied_mutex_.
    void record_drawn_locked(MenuModel menu, const std::vector<TrayPendingItem>& items);
    void nothing_decided();
    // Tells the icon when waiting requests appear or are all gone.
    void update_attention();

    Shell& shell_;
    std::chrono::milliseconds refresh_period_;
    PoisonLock<std::vector<TrayPendingItem>> items_{"tray items lock poisoned"};
    PoisonLock<std::optional<std::string>> origin_{"tray origin lock poisoned"};
    std::atomic<std::uint64_t> pending_count_{0};
    std::atomic<std::uint32_t> quiet_minutes_{0};

    std::mutex host_mutex_;
    std::shared_ptr<TrayHost> host_;
    bool attention_ = false; // what the icon was last told; under host_mutex_
    // What the icon shows: set at setup, then by the refresh step; under applied_mutex_.
    std::mutex applied_mutex_;
    std::string applied_tooltip_;
    MenuModel applied_menu_;
    // The requests behind the approve and deny entries of applied_menu_, by
    // entry id.
    struct DrawnEntry {
        bool approve = false;
        TrayPendingItem item;
    };
    std::map<std::string, DrawnEntry, std::less<>> drawn_;
    std::mutex stop_mutex_;
    std::condition_variable_any stop_cv_;
    std::jthread refresh_thread_;
};

} // namespace kestrovan::app
