#include "kestrovan/app/request_notices.hpp"

#include <algorithm>

namespace kestrovan::app {

std::optional<Notification> request_notice(const nlohmann::ordered_json& toast_payload) {
    if (!toast_payload.is_object() || !toast_payload.contains("item")) {
        return std::nullopt;
    }
    auto items = digest_pending_items(nlohmann::ordered_json::array({toast_payload.at("item")}));
    if (items.empty()) {
        return std::nullopt;
    }
    const auto& item = items.front();
    const std::string what = item.plugin + " \xC2\xB7 " + item.action;
    Notification notice;
    notice.key = item.request_id;
    notice.title = std::string(kNoticeTitle);
    // The digest falls back to "plugin · action" when there is no summary.
    notice.body = item.title == what ? what : item.title + "\n" + what;
    notice.actions = {{"review", "Review"}, {"deny", "Deny"}};
    return notice;
}

void RequestNotices::set_enabled(bool enabled) {
    std::lock_guard guard(mutex_);
    enabled_ = enabled;
    if (!enabled) {
        while (!shown_.empty()) {
            withdraw_locked(shown_.begin()->first);
        }
    }
}

bool RequestNotices::enabled() {
    std::lock_guard guard(mutex_);
    return enabled_;
}

void RequestNotices::request_raised(const nlohmann::ordered_json& toast_payload) {
    auto notice = request_notice(toast_payload);
    if (!notice) {
        return;
    }
    std::lock_guard guard(mutex_);
    if (!enabled_ || shown_.contains(notice->key)) {
        return;
    }
    notice->on_action = [this, id = notice->key](const std::string& action) { act(id, action); };
    const std::string key = notice->key;
    // Without a notification server the toast and the tray still tell.
    if (shell_.notify(std::move(*notice))) {
        shown_.emplace(key, toast_payload);
    }
}

void RequestNotices::queue_changed(const nlohmann::ordered_json& pending_items) {
    // Every element counts here, not only the few the tray lists.
    auto waits = [&](const std::string& id) {
        return pending_items.is_array() &&
               std::ranges::any_of(pending_items, [&](const nlohmann::ordered_json& element) {
                   auto it = element.is_object() ? element.find("request_id") : element.end();
                   return it != element.end() && it->is_string() &&
                          it->get_ref<const std::string&>() == id;
               });
    };
    std::lock_guard guard(mutex_);
    std::vector<std::string> gone;
    for (const auto& [id, _] : shown_) {
        if (!waits(id)) {
            gone.push_back(id);
        }
    }
    for (const auto& id : gone) {
        withdraw_locked(id);
    }
}

void RequestNotices::decided(std::string_view request_id) {
    std::lock_guard guard(mutex_);
    if (shown_.contains(request_id)) {
        withdraw_locked(std::string(request_id));
    }
}

void RequestNotices::withdraw_locked(const std::string& key) {
    // A copy: the key may be the map's own, which erasing frees.
    const std::string request_id = key;
    shown_.erase(request_id);
    shell_.withdraw_notification(request_id);
}

void RequestNotices::act(const std::string& request_id, const std::string& action) {
    std::optional<nlohmann::ordered_json> payload;
    {
        std::lock_guard guard(mutex_);
        if (auto it = shown_.find(request_id); it != shown_.end()) {
            payload = it->second;
        }
        if (action == "deny") {
            withdraw_locked(request_id);
        }
    }
    if (action == "review") {
        // The toast shows the request whole; without it, the main window.
        if (!payload || !toast_.show(*payload)) {
            toast_.open_inbox(request_id);
        }
        return;
    }
    if (action == "deny") {
        auto items = tray_.items_snapshot();
        auto it = std::ranges::find(items, request_id, &TrayPendingItem::request_id);
        if (it != items.end()) {
            // The same verdict path as the tray's Deny.
            tray_.emit_verdict(*it, "denied", 0);
        } else {
            toast_.open_inbox(request_id);
        }
    }
}

} // namespace kestrovan::app
