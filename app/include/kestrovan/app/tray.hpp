#pragma once
// The tray: its copy of the pending requests pushed by the page, the tooltip,
// the menu model built from them, menu clicks turned into "tray-verdict"
// events. The icon is redrawn when the list or the count changes, at once and
// only in what changed; nothing ticks while nothing changes. The tray never
// talks to the broker.
//
// A request's entries are named by its request id ("approve:<id>"), and a
// click is looked up among the entries of the menu the icon was last given,
// never by position: the list changes at every poll and verdict, so a
// position names another request a moment later. The request the entry
// showed must still be pending, unchanged, or the click decides nothing.
#include "kestrovan/app/lock.hpp"
#include "kestrovan/app/platform.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::app {

inline constexpr std::string_view kTrayId = "kestrovan-desktop-tray";
inline constexpr std::size_t kTrayMaxItems = 8;
inline constexpr std::size_t kTrayMenuItems = 6;
// What a click on a request the menu no longer shows, or whose request is
// gone or changed, tells the user.
inline constexpr std::string_view kNothingDecided =
    "That request is no longer pending; nothing was decided.";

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

// Digests the first `limit` elements of a pending-items array; elements
// without a non-empty string `request_id` are dropped but still count toward
// the limit. Anything but an array gives no items.
std::vector<TrayPendingItem> digest_pending_items(const nlohmann::ordered_json& items,
                                                  std::size_t limit = kTrayMaxItems);

// Shortens a text to `max` Unicode scalar values, ending in "…" when cut.
std::string truncate(std::string_view text, std::size_t max);

inline constexpr std::size_t kTrayLabelMax = 40;  // a request's entry
inline constexpr std::size_t kTrayDetailMax = 48; // its detail line
inline constexpr std::size_t kClaimMax = 64;      // the client's name for itself

// A text from the broker or a client made fit to show: control characters,
// line and paragraph separators and bidirectional controls (which can make a
// text read as another) dropped, malformed UTF-8 as U+FFFD, then shortened.
std::string display_text(std::string_view text, std::size_t max);

// "says it is {name}" for a pending item's payload `requested_by`: the MCP
// client's own claim, which nothing checked. Empty when there is none.
std::string claimed_client(const nlohmann::ordered_json& pending_item);

// The tooltip: the count, or `trouble` (what keeps the list from being
// current, such as the broker being out of reach) when it is not empty.
std::string tooltip_text(std::uint64_t pending_count, std::string_view trouble = {});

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
    explicit Tray(Shell& shell) : shell_(shell) {}
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Commands; each redraws the icon at once. The list is kept whole: the
    // tooltip counts every request in it, the menu lists six, and a click is
    // checked against all of them.
    void set_pending_items(const nlohmann::ordered_json& items);
    void set_pending_count(std::uint32_t count);
    void set_quiet_after_approve(std::uint32_t minutes) { quiet_minutes_ = minutes; }
    void set_origin(std::string_view origin);
    // What the tooltip says instead of the count while the list cannot be
    // trusted (offline, session refused); empty when it can. Redraws.
    void set_trouble(std::string_view trouble);

    std::string tooltip() const;
    MenuModel rebuild_menu();
    // A click on an entry of the drawn menu. An approve or deny entry whose
    // request is gone or changed since it was drawn decides nothing: the
    // main window opens and a notification says kNothingDecided.
    void handle_menu_id(std::string_view id);
    void emit_verdict(const TrayPendingItem& item, std::string_view decision,
                      std::uint32_t quiet_minutes);

    // Creates the icon and hooks the main window's close. An error is the
    // shell's text; the application runs on without a tray.
    std::expected<void, std::string> setup();
    // Puts the tooltip, the menu and the attention state on the icon, each
    // only when it differs from what the icon last took. A set that fails is
    // not recorded, so the next change tries it again.
    void redraw();

    // Inspection, and the locks themselves so a failure can be simulated.
    std::vector<TrayPendingItem> items_snapshot();
    std::uint64_t pending_count() const { return pending_count_; }
    std::uint32_t quiet_after_approve() const { return quiet_minutes_; }
    std::optional<std::string> origin();
    PoisonLock<std::vector<TrayPendingItem>>& items_lock() { return items_; }
    PoisonLock<std::optional<std::string>>& origin_lock() { return origin_; }

private:
    // Records `menu` as the one the icon shows; under draw_mutex_.
    void record_drawn_locked(MenuModel menu, const std::vector<TrayPendingItem>& items);
    void nothing_decided();

    Shell& shell_;
    PoisonLock<std::vector<TrayPendingItem>> items_{"tray items lock poisoned"};
    PoisonLock<std::optional<std::string>> origin_{"tray origin lock poisoned"};
    std::atomic<std::uint64_t> pending_count_{0};
    std::atomic<std::uint32_t> quiet_minutes_{0};
    mutable std::mutex trouble_mutex_;
    std::string trouble_;

    // The icon and what it shows: set at setup, then by redraw. Held while
    // telling the icon, so that what is recorded is what it took last.
    std::mutex draw_mutex_;
    std::unique_ptr<TrayHost> host_;
    std::string applied_tooltip_;
    MenuModel applied_menu_;
    bool applied_attention_ = false;
    // The requests behind the approve and deny entries of applied_menu_, by
    // entry id.
    struct DrawnEntry {
        bool approve = false;
        TrayPendingItem item;
    };
    std::map<std::string, DrawnEntry, std::less<>> drawn_;
};

} // namespace kestrovan::app
