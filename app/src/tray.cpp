#include "kestrovan/app/tray.hpp"

#include "kestrovan/app/unicode_text.hpp"
#include "kestrovan/diagnostics.hpp"
#include "kestrovan/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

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
                return it->is_string() ? it->get<std::string>() : std::string(fallback);
            }
        }
    }
    return std::string(fallback);
}

std::optional<TrayPendingItem> digest_one(const nlohmann::ordered_json& element) {
    auto request_id = string_member(element, "request_id");
    if (!request_id || request_id->empty()) {
        return std::nullopt;
    }
    static const nlohmann::ordered_json kNull;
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

std::vector<TrayPendingItem> digest_pending_items(const nlohmann::ordered_json& items) {
    std::vector<TrayPendingItem> kept;
    if (!items.is_array()) {
        return kept;
    }
    std::size_t examined = 0;
    for (const auto& element : items) {
        if (examined++ == kTrayMaxItems) {
            break;
        }
        if (auto digested = digest_one(element)) {
            kept.push_back(std::move(*digested));
        }
    }
    return kept;
}

std::string truncate(std::string_view text, std::size_t max) {
    if (unicode::scalar_count(text) <= max) {
        return std::string(text);
    }
    if (max == 0) {
        return {};
    }
    std::string out(unicode::scalar_prefix(text, max - 1));
    out += kEllipsis;
    return out;
}

std::string tooltip_text(std::uint64_t pending_count) {
    if (pending_count == 0) {
        return "Kestrovan Desktop \xC2\xB7 no pending approvals";
    }
    if (pending_count == 1) {
        return "Kestrovan Desktop \xC2\xB7 1 pending approval";
    }
    return "Kestrovan Desktop \xC2\xB7 " + std::to_string(pending_count) + " pending approvals";
}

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
        if (listed.size() == kTrayMenuItems) {
            break;
        }
        if (std::ranges::find(listed, it.request_id) != listed.end()) {
            continue; // one entry per id: a click must name one request
        }
        listed.push_back(it.request_id);
        const std::string& index = it.request_id;
        std::string label = !it.plugin.empty() || !it.action.empty()
                                ? truncate(it.plugin + std::string(kDot) + it.action, 40)
                                : truncate(it.title, 40);
        std::string detail =
            it.title.empty() || it.title == label ? "Review request" : truncate(it.title, 48);

        MenuItem sub = item("pend-" + index, "[" + unicode::to_upper(it.risk) + "] " + label);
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

nlohmann::ordered_json tray_verdict_request(const TrayPendingItem& item, std::string_view decision,
                                            std::uint32_t quiet_minutes) {
    nlohmann::ordered_json j;
    j["requestId"] = item.request_id;
    j["payloadHash"] = item.payload_hash;
    j["hostInstance"] = item.host_instance;
    j["profileId"] = item.profile_id.value_or("");
    j["nonce"] = item.nonce;
    j["decision"] = decision;
    j["remember"] = false;
    j["quietMinutes"] = quiet_minutes;
    j["plugin"] = item.plugin;
    j["tool"] = item.action;
    return j;
}

void show_main(Shell& shell) {
    if (!shell.has_window("main")) {
        return;
    }
    (void)shell.show_window("main");
    (void)shell.unminimize_window("main");
    (void)shell.focus_window("main");
}

Tray::Tray(Shell& shell, std::chrono::milliseconds refresh_period)
    : shell_(shell), refresh_period_(refresh_period) {}

Tray::~Tray() {
    if (refresh_thread_.joinable()) {
        refresh_thread_.request_stop();
        refresh_thread_.join();
    }
}

void Tray::set_pending_items(const nlohmann::ordered_json& items) {
    auto kept = digest_pending_items(items);
    pending_count_ = kept.size();
    // A poisoned list keeps its old content; the page learns nothing of it.
    (void)items_.with([&](std::vector<TrayPendingItem>& held) { held = std::move(kept); });
    update_attention();
}

void Tray::set_pending_count(std::uint32_t count) {
    pending_count_ = count;
    update_attention();
}

void Tray::update_attention() {
    std::lock_guard guard(host_mutex_);
    const bool needed = pending_count_ > 0;
    if (!host_ || needed == attention_) {
        return;
    }
    attention_ = needed;
    (void)host_->set_needs_attention(needed);
}

void Tray::set_origin(std::string_view origin) {
    std::string trimmed(text::trim(origin));
    (void)origin_.with([&](std::optional<std::string>& held) { held = std::move(trimmed); });
}

std::vector<TrayPendingItem> Tray::items_snapshot() {
    return items_.with([](std::vector<TrayPendingItem>& held) { return held; })
        .value_or(std::vector<TrayPendingItem>{});
}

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
    std::optional<DrawnEntry> drawn;
    {
        std::lock_guard guard(applied_mutex_);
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

void Tray::record_drawn_locked(MenuModel menu, const std::vector<TrayPendingItem>& items) {
    drawn_.clear();
    for (const auto& sub : menu) {
        for (const auto& entry : sub.children) {
            const bool approve = entry.id.starts_with("approve:");
            if (!approve && !entry.id.starts_with("deny:")) {
                continue;
            }
            const std::string_view request_id =
                std::string_view(entry.id).substr(entry.id.find(':') + 1);
            auto it = std::ranges::find(items, request_id, &TrayPendingItem::request_id);
            if (it != items.end()) {
                drawn_.emplace(entry.id, DrawnEntry{approve, *it});
            }
        }
    }
    applied_menu_ = std::move(menu);
}

void Tray::emit_verdict(const TrayPendingItem& item, std::string_view decision,
                        std::uint32_t quiet_minutes) {
    (void)shell_.emit_all("tray-verdict", tray_verdict_request(item, decision, quiet_minutes));
    show_main(shell_);
}

std::expected<void, std::string> Tray::setup() {
    TrayIconSpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = tooltip();
    const auto items = items_snapshot();
    spec.menu = build_menu(items);
    {
        std::lock_guard guard(applied_mutex_);
        applied_tooltip_ = spec.tooltip;
        record_drawn_locked(spec.menu, items);
    }
    spec.on_menu_click = [this](const std::string& id) { handle_menu_id(id); };
    spec.on_activate = [this] { show_main(shell_); };
    auto host = shell_.create_tray(std::move(spec));
    if (!host) {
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
    {
        std::lock_guard guard(host_mutex_);
        host_ = std::shared_ptr<TrayHost>(std::move(*host));
    }
    update_attention();
    if (shell_.has_window("main")) {
        // Closing the main window only hides it; the tray brings it back.
        shell_.on_close_requested("main", [this] {
            (void)shell_.hide_window("main");
            return true;
        });
    }
    try {
        refresh_thread_ = std::jthread([this](std::stop_token stop) { refresh_loop(stop); });
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
    return {};
}

void Tray::refresh_once() {
    std::shared_ptr<TrayHost> host;
    {
        std::lock_guard guard(host_mutex_);
        host = host_;
    }
    if (!host) {
        return;
    }
    std::lock_guard guard(applied_mutex_);
    if (auto text = tooltip(); text != applied_tooltip_) {
        (void)host->set_tooltip(text);
        applied_tooltip_ = std::move(text);
    }
    const auto items = items_snapshot();
    if (auto menu = build_menu(items); menu != applied_menu_) {
        (void)host->set_menu(menu);
        record_drawn_locked(std::move(menu), items);
    }
}

void Tray::refresh_loop(std::stop_token stop) {
    std::unique_lock lock(stop_mutex_);
    while (true) {
        // Sleeps one period; a stop request ends the wait at once.
        stop_cv_.wait_for(lock, stop, refresh_period_, [] { return false; });
        if (stop.stop_requested()) {
            return;
        }
        lock.unlock();
        refresh_once();
        lock.lock();
    }
}

} // namespace kestrovan::app
