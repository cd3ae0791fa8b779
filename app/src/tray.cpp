/*
 * Turns the list of pending requests into a tray icon's menu, tooltip and attention state, and
 * turns a click on that menu back into a verdict event. Incoming JSON is digested into items held
 * behind a lock, and redraw() sends the icon what differs from the state it last applied. The menu
 * put on the icon is recorded together with the requests it was built from, so that a click is
 * checked against what was drawn and then against the current list. Until setup() has created the
 * icon, the setters just store their values and redraw() returns early.
 */
#include "kestrovan/app/tray.hpp"

#include "event_table.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/text.hpp"
#include "page_records.hpp"
#include "unicode_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::app {
namespace {

constexpr std::string_view kDot = " \xC2\xB7 "; // " · "
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A member's text when the member is a JSON string.
std::optional<std::string> string_member(const nlohmann::ordered_json& object,
                                         std::string_view key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The first present member of `keys` (a JSON null counts as present): its text
// when it is a string, otherwise `fallback`.
std::string first_present(const nlohmann::ordered_json& object,
                          std::initializer_list<std::string_view> keys, std::string_view fallback) {
    if (object.is_object()) {
        for (auto key : keys) {
            auto it = object.find(key);
            if (it != object.end()) {
                // The first key found ends the search even when its value is unusable: a null
                // risk_label beside a risk_class of "READ" gives the fallback, not "READ".
                return it->is_string() ? it->get<std::string>() : std::string(fallback);
            }
        }
    }
    return std::string(fallback);
}

// Reduces one element to the fields the menu and the verdict need. An element without a non-empty
// string request_id is dropped, because the ids of its menu entries are built from it; other
// missing members get defaults.
std::optional<TrayPendingItem> digest_one(const nlohmann::ordered_json& element) {
    auto request_id = string_member(element, "request_id");
    if (!request_id || request_id->empty()) {
        return std::nullopt;
    }
    static const nlohmann::ordered_json kNull;
    // The element is known to be an object here, since request_id was found in it. The static null
    // gives the reference something lasting to bind to when there is no payload, and the helpers
    // treat it as having no members.
    const nlohmann::ordered_json& payload =
        element.contains("payload") ? element.at("payload") : kNull;

    TrayPendingItem item;
    item.request_id = std::move(*request_id);
    item.payload_hash = string_member(element, "payload_hash").value_or("");
    item.host_instance = string_member(element, "host_instance").value_or("");
    item.risk = first_present(payload, {"risk_label", "risk_class"}, "WRITE");
    item.nonce = string_member(payload, "nonce").value_or("");
    item.plugin = first_present(payload, {"plugin", "tool"}, "tool");
    item.action = string_member(payload, "action").value_or("action");
    item.profile_id = string_member(element, "profile_id");

    std::string summary(text::trim(string_member(payload, "summary").value_or("")));
    // size() counts bytes, so a summary of 40 two-byte characters is already too long. Without a
    // usable summary the title is the plugin and action, "tool · action" when the payload names
    // neither.
    if (!summary.empty() && summary.size() < 80 && summary.find('\n') == std::string::npos) {
        item.title = std::move(summary);
    } else {
        item.title = item.plugin + std::string(kDot) + item.action;
    }
    return item;
}

MenuItem item(std::string id, std::string text, bool enabled = true) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    return m;
}

} // namespace

// Keeps the order of the list and skips elements without a usable id; anything but an array gives
// an empty result. The limit bounds the elements looked at, not those kept: with limit 2 and a
// first element that is dropped, at most one item comes back.
std::vector<TrayPendingItem> digest_pending_items(const nlohmann::ordered_json& items,
                                                  std::size_t limit) {
    std::vector<TrayPendingItem> kept;
    if (!items.is_array()) {
        return kept;
    }
    std::size_t examined = 0;
    for (const auto& element : items) {
        if (examined++ == limit) {
            break;
        }
        if (auto digested = digest_one(element)) {
            kept.push_back(std::move(*digested));
        }
    }
    return kept;
}

// The ellipsis counts towards `max`: with max 5, "abcdefg" becomes "abcd…". A text that fits is
// returned unchanged.
std::string truncate(std::string_view text, std::size_t max) {
    if (unicode::scalar_count(text) <= max) {
        return std::string(text);
    }
    // Without this case max - 1 would wrap around to the largest size, and the whole text would
    // come back with an ellipsis added.
    if (max == 0) {
        return {};
    }
    std::string out(unicode::scalar_prefix(text, max - 1));
    out += kEllipsis;
    return out;
}

namespace {

// Covers the control characters, the line and paragraph separators, and the direction marks,
// embeddings, overrides and isolates, which can break a line or reorder the text around them.
bool unsafe_to_show(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

// Drops the characters unsafe_to_show() names and writes U+FFFD for what is not UTF-8. The cut
// comes last, so dropped characters do not use up `max`. A dropped line break leaves no space
// behind: "a\nb" becomes "ab".
std::string display_text(std::string_view text, std::size_t max) {
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = text::decode_utf8(text, i);
        if (c.cp == text::kNotUtf8) {
            clean += "\xEF\xBF\xBD";
        } else if (!unsafe_to_show(c.cp)) {
            clean.append(text.substr(i, c.len));
        }
        i += c.len;
    }
    return truncate(clean, max);
}

// Words the payload's requested_by as a claim, not as a fact. The result is empty when the member
// is missing, is not a string, or has nothing left after cleaning and trimming.
std::string claimed_client(const nlohmann::ordered_json& pending_item) {
    if (!pending_item.is_object() || !pending_item.contains("payload")) {
        return {};
    }
    auto name = string_member(pending_item.at("payload"), "requested_by");
    if (!name) {
        return {};
    }
    // Cleaning and trimming run on the full text before the cut, so leading blanks cannot use up
    // the places of kClaimMax.
    std::string shown(text::trim(display_text(*name, std::numeric_limits<std::size_t>::max())));
    shown = truncate(shown, kClaimMax);
    return shown.empty() ? std::string() : "says it is " + shown;
}

std::string tooltip_text(std::uint64_t pending_count, std::string_view trouble) {
    if (!trouble.empty()) {
        return "Kestrovan Desktop \xC2\xB7 " + std::string(trouble);
    }
    if (pending_count == 0) {
        return "Kestrovan Desktop \xC2\xB7 no pending approvals";
    }
    if (pending_count == 1) {
        return "Kestrovan Desktop \xC2\xB7 1 pending approval";
    }
    return "Kestrovan Desktop \xC2\xB7 " + std::to_string(pending_count) + " pending approvals";
}

// Works from the items alone and does not touch the icon, so redraw() can compare the result with
// the menu already applied. The "approve:" and "deny:" prefixes are matched again in
// record_drawn_locked() and handle_menu_id() and have to stay the same in all three.
MenuModel build_menu(const std::vector<TrayPendingItem>& items) {
    MenuModel menu;
    menu.push_back(item("show", "Open Kestrovan Desktop"));
    menu.push_back(item("approvals", "Open Approvals"));
    menu.push_back(MenuItem::make_separator());
    if (items.empty()) {
        menu.push_back(item("empty", "No pending approvals", false));
    }
    std::vector<std::string_view> listed;
    for (const auto& it : items) {
        // Counts entries listed rather than items visited, so a skipped duplicate does not take
        // one of the places.
        if (listed.size() == kTrayMenuItems) {
            break;
        }
        if (std::ranges::find(listed, it.request_id) != listed.end()) {
            continue; // one entry per id: a click must name one request
        }
        listed.push_back(it.request_id);
        const std::string& index = it.request_id;
        // The broker's texts, cleaned: a line break or a direction override
        // could make an entry read as another.
        std::string label =
            !it.plugin.empty() || !it.action.empty()
                ? display_text(it.plugin + std::string(kDot) + it.action, kTrayLabelMax)
                : display_text(it.title, kTrayLabelMax);
        // Without a usable summary the title equals the label, unless cleaning or cutting changed
        // the label; the fixed text then avoids showing the same words twice.
        std::string detail = it.title.empty() || it.title == label
                                 ? "Review request"
                                 : display_text(it.title, kTrayDetailMax);

        // The risk is upper-cased before the cut because upper-casing can lengthen a text. A
        // typical entry reads "[WRITE] tool · action".
        MenuItem sub =
            item("pend-" + index,
                 "[" + display_text(unicode::to_upper(it.risk), kTrayLabelMax) + "] " + label);
        sub.children.push_back(item("detail:" + index, std::move(detail), false));
        sub.children.push_back(MenuItem::make_separator());
        sub.children.push_back(item("approve:" + index, "Approve with Kestrovan"));
        sub.children.push_back(item("deny:" + index, "Deny"));
        menu.push_back(std::move(sub));
    }
    menu.push_back(MenuItem::make_separator());
    menu.push_back(item("quit", "Quit"));
    return menu;
}

// Carries the hash, host and nonce of the item along with its id. The values are given by
// position, so their order has to match TrayVerdict; an absent profile is sent as an empty string.
nlohmann::ordered_json tray_verdict_request(const TrayPendingItem& item, std::string_view decision,
                                            std::uint32_t quiet_minutes) {
    return TrayVerdict{item.request_id,
                       item.payload_hash,
                       item.host_instance,
                       item.profile_id.value_or(""),
                       item.nonce,
                       std::string(decision),
                       false,
                       quiet_minutes,
                       item.plugin,
                       item.action}
        .to_json();
}

// The result of each step is ignored, so a failed one does not keep the next from being tried.
void show_main(Shell& shell) {
    if (!shell.has_window("main")) {
        return;
    }
    (void)shell.show_window("main");
    (void)shell.unminimize_window("main");
    (void)shell.focus_window("main");
}

void Tray::set_pending_items(const nlohmann::ordered_json& items) {
    auto kept = digest_pending_items(items, std::numeric_limits<std::size_t>::max());
    // Read before the move below empties `kept`. The count includes duplicates and the items
    // beyond those the menu has room for.
    pending_count_ = kept.size();
    // A poisoned list keeps its old content; the page learns nothing of it.
    (void)items_.with([&](std::vector<TrayPendingItem>& held) { held = std::move(kept); });
    redraw();
}

// Changes the count but not the list, so the tooltip can differ from the menu until the next
// set_pending_items().
void Tray::set_pending_count(std::uint32_t count) {
    pending_count_ = count;
    redraw();
}

void Tray::set_origin(std::string_view origin) {
    std::string trimmed(text::trim(origin));
    (void)origin_.with([&](std::optional<std::string>& held) { held = std::move(trimmed); });
}

void Tray::set_trouble(std::string_view trouble) {
    {
        // The guard has to end before redraw(), which locks draw_mutex_ and then, through
        // tooltip(), this mutex; calling it from inside would take the two in the opposite order.
        std::lock_guard guard(trouble_mutex_);
        if (trouble_ == trouble) {
            return;
        }
        trouble_ = trouble;
    }
    redraw();
}

std::string Tray::tooltip() const {
    std::lock_guard guard(trouble_mutex_);
    return tooltip_text(pending_count_, trouble_);
}

// Returns a copy, so menus are built without holding the list's lock. A poisoned lock reads as an
// empty list, and then no click can decide anything.
std::vector<TrayPendingItem> Tray::items_snapshot() {
    return items_.with([](std::vector<TrayPendingItem>& held) { return held; })
        .value_or(std::vector<TrayPendingItem>{});
}

// value_or removes the outer layer that the lock adds, so nullopt means either that no origin was
// set or that the lock is poisoned.
std::optional<std::string> Tray::origin() {
    return origin_.with([](std::optional<std::string>& held) { return held; })
        .value_or(std::nullopt);
}

MenuModel Tray::rebuild_menu() {
    return build_menu(items_snapshot());
}

void Tray::handle_menu_id(std::string_view id) {
    if (id == "empty") {
        return;
    }
    if (id == "show" || id == "approvals") {
        show_main(shell_);
        return;
    }
    if (id == "quit") {
        shell_.exit(0);
        return;
    }
    const bool decides = id.starts_with("approve:") || id.starts_with("deny:");
    if (!decides) {
        return; // the detail entries and submenus do nothing
    }
    // Copied out under the lock, because a redraw may refill drawn_ afterwards. The lock is also
    // free again before the calls into the shell below.
    std::optional<DrawnEntry> drawn;
    {
        std::lock_guard guard(draw_mutex_);
        if (auto it = drawn_.find(id); it != drawn_.end()) {
            drawn = it->second;
        }
    }
    // The id's text only finds the entry; the request is the one drawn, and it
    // must still be pending exactly as drawn.
    auto items = items_snapshot();
    if (!drawn || std::ranges::find(items, drawn->item) == items.end()) {
        nothing_decided();
        return;
    }
    // The decision comes from the recorded flag, not from the id's prefix. The quiet minutes go
    // with an approval; a denial sends 0.
    if (drawn->approve) {
        emit_verdict(drawn->item, "approved", quiet_minutes_);
    } else {
        emit_verdict(drawn->item, "denied", 0);
    }
}

void Tray::nothing_decided() {
    Notification notice;
    notice.key = "tray-nothing-decided";
    notice.title = "Nothing was decided";
    notice.body = std::string(kNothingDecided);
    // Without a notification server the main window, opened on the current
    // list, still shows what is pending.
    (void)shell_.notify(std::move(notice));
    show_main(shell_);
}

// Pairs each approve and deny id of the menu with a copy of its request. The caller holds
// draw_mutex_ and passes the same items the menu was built from; a newer list could tie a visible
// entry to a request that was not shown.
void Tray::record_drawn_locked(MenuModel menu, const std::vector<TrayPendingItem>& items) {
    drawn_.clear();
    for (const auto& sub : menu) {
        for (const auto& entry : sub.children) {
            const bool approve = entry.id.starts_with("approve:");
            if (!approve && !entry.id.starts_with("deny:")) {
                continue;
            }
            // Splits at the first colon, so a request id with colons of its own stays whole:
            // "approve:a:b" gives "a:b".
            const std::string_view request_id =
                std::string_view(entry.id).substr(entry.id.find(':') + 1);
            // Finds the first item of that id, which is also the one build_menu() listed when ids
            // repeat.
            auto it = std::ranges::find(items, request_id, &TrayPendingItem::request_id);
            if (it != items.end()) {
                drawn_.emplace(entry.id, DrawnEntry{approve, *it});
            }
        }
    }
    applied_menu_ = std::move(menu);
}

// Hands the verdict on as an event and brings up the main window. The item stays in the list and
// the menu until the next set_pending_items().
void Tray::emit_verdict(const TrayPendingItem& item, std::string_view decision,
                        std::uint32_t quiet_minutes) {
    (void)shell_.emit_all(event::kTrayVerdict.name,
                          tray_verdict_request(item, decision, quiet_minutes));
    show_main(shell_);
}

// Creates the icon from the current state. The callbacks capture `this`, so the Tray must stay at
// its address for as long as they can be called.
std::expected<void, std::string> Tray::setup() {
    TrayIconSpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = tooltip();
    const auto items = items_snapshot();
    spec.menu = build_menu(items);
    spec.on_menu_click = [this](const std::string& id) { handle_menu_id(id); };
    spec.on_activate = [this] { show_main(shell_); };
    {
        std::lock_guard guard(draw_mutex_);
        // Recorded before the icon exists and with the mutex held: a click from another thread
        // waits, then finds its entry in drawn_. It also has to happen before `spec` is moved
        // away.
        applied_tooltip_ = spec.tooltip;
        record_drawn_locked(spec.menu, items);
        auto host = shell_.create_tray(std::move(spec));
        if (!host) {
            // No menu was put up, so no id may lead to a request.
            drawn_.clear();
            if (shell_.has_window("main")) {
                // Nothing could bring a hidden main window back: closing it
                // minimises it, so it stays in the window list.
                shell_.on_close_requested("main", [this] {
                    (void)shell_.minimize_window("main");
                    return true;
                });
            }
            return std::unexpected(host.error());
        }
        host_ = std::move(*host);
    }
    redraw(); // the attention state, and whatever changed meanwhile
    if (shell_.has_window("main")) {
        // Closing the main window only hides it; the tray brings it back.
        shell_.on_close_requested("main", [this] {
            (void)shell_.hide_window("main");
            return true;
        });
    }
    return {};
}

// Updates tooltip, menu and attention state independently. A value is noted as applied only when
// the host call reports success, so a refused update is tried again at the next redraw.
void Tray::redraw() {
    std::lock_guard guard(draw_mutex_);
    if (!host_) {
        return;
    }
    if (auto text = tooltip(); text != applied_tooltip_ && host_->set_tooltip(text)) {
        applied_tooltip_ = std::move(text);
    }
    // One snapshot serves both the menu and its record; reading the list twice could record a
    // request other than the one drawn.
    const auto items = items_snapshot();
    if (auto menu = build_menu(items); menu != applied_menu_ && host_->set_menu(menu)) {
        record_drawn_locked(std::move(menu), items);
    }
    // Only a change between none and some matters: going from 1 pending to 5 makes no call.
    if (const bool needed = pending_count_ > 0;
        needed != applied_attention_ && host_->set_needs_attention(needed)) {
        applied_attention_ = needed;
    }
}

} // namespace kestrovan::app
