/*
 * Turns changes of the approval queue into desktop notifications, and a click on one into a toast,
 * a window or a deny verdict. Requests come in through request_raised() or queue_changed(), become
 * a Notification in pending_notice() and go up through post_locked(), which records them in
 * shown_. New requests of a queue that find no room go to unshown_, whose size
 * update_more_locked() shows in one extra notice. One mutex guards this state, and the functions
 * ending in _locked expect it to be held. act() runs from a notice's callback and takes the mutex
 * itself.
 */
#include "request_notices.hpp"

#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/tray.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::app {
namespace {

// Has to equal the separator the digest uses in its fallback title; otherwise the comparison in
// pending_notice() fails and the body says the same thing twice.
constexpr std::string_view kDot = " \xC2\xB7 ";

// The pointer leads into element and is good only as long as element lives. Null stands for a
// missing, empty or non-string id as well as for a non-object.
const std::string* request_id_of(const nlohmann::ordered_json& element) {
    if (!element.is_object()) {
        return nullptr;
    }
    auto it = element.find("request_id");
    if (it == element.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return nullptr;
    }
    return &it->get_ref<const std::string&>();
}

} // namespace

std::optional<Notification> pending_notice(const nlohmann::ordered_json& pending_item) {
    auto items = digest_pending_items(nlohmann::ordered_json::array({pending_item}));
    if (items.empty()) {
        return std::nullopt;
    }
    const auto& item = items.front();
    // Kept uncut for the comparison with item.title below, which is uncut too.
    const std::string what_raw = item.plugin + std::string(kDot) + item.action;
    // Every field is cut and cleaned as the tray's entries are: the texts are
    // the broker's and the client's, not ours.
    const std::string what = display_text(what_raw, kTrayLabelMax);
    Notification notice;
    notice.key = item.request_id;
    notice.title = std::string(kNoticeTitle);
    // The digest falls back to "plugin · action" when there is no summary.
    notice.body =
        item.title == what_raw ? what : display_text(item.title, kTrayDetailMax) + "\n" + what;
    if (auto claim = claimed_client(pending_item); !claim.empty()) {
        notice.body += "\n" + claim;
    }
    notice.actions = {{"review", "Review"}, {"deny", "Deny"}};
    return notice;
}

std::optional<Notification> request_notice(const nlohmann::ordered_json& toast_payload) {
    if (!toast_payload.is_object() || !toast_payload.contains("item")) {
        return std::nullopt;
    }
    return pending_notice(toast_payload.at("item"));
}

std::string more_requests_text(std::size_t n) {
    return n == 1 ? "1 more request needs approval"
                  : std::to_string(n) + " more requests need approval";
}

void RequestNotices::set_enabled(bool enabled) {
    std::lock_guard guard(mutex_);
    enabled_ = enabled;
    if (!enabled) {
        // Takes the first entry anew each time, because withdrawing erases it and would invalidate
        // a loop iterator.
        while (!shown_.empty()) {
            withdraw_locked(shown_.begin()->first);
        }
        unshown_.clear();
        update_more_locked();
    }
}

bool RequestNotices::enabled() {
    std::lock_guard guard(mutex_);
    return enabled_;
}

// Call with mutex_ held. act() locks the same mutex, so the shell must not run the callback from
// inside notify(). A success can shrink unshown_, so callers follow up with update_more_locked().
bool RequestNotices::post_locked(Notification notice, Shown shown) {
    notice.on_action = [this, id = notice.key](const std::string& action) { act(id, action); };
    const std::string key = notice.key;
    // Without a notification server the toast and the tray still tell.
    if (!shell_.notify(std::move(notice))) {
        return false;
    }
    shown_.insert_or_assign(key, std::move(shown));
    unshown_.erase(key);
    return true;
}

void RequestNotices::request_raised(const nlohmann::ordered_json& toast_payload) {
    auto notice = request_notice(toast_payload);
    if (!notice) {
        return;
    }
    std::lock_guard guard(mutex_);
    if (!enabled_) {
        return;
    }
    if (auto it = shown_.find(notice->key); it != shown_.end()) {
        // Only the payload is replaced. The notice keeps its text and its hash, so Deny still
        // answers for the request as the notice showed it.
        it->second.toast_payload = toast_payload; // its Review now shows the toast
        return;
    }
    if (shown_.size() >= kMaxRequestNotices) {
        return; // the toast shows it; the more notice counts it if it is new
    }
    const auto& item = toast_payload.at("item");
    auto hash =
        item.is_object() && item.contains("payload_hash") && item["payload_hash"].is_string()
            ? item["payload_hash"].get<std::string>()
            : std::string();
    (void)post_locked(std::move(*notice), Shown{std::move(hash), toast_payload});
    update_more_locked();
}

// Compares the new queue with known_. Say a and b were known and have notices, and the queue is
// now b, c, d, e: a is withdrawn, c and d go up beside b, and e finds three notices up, so it is
// counted as "1 more request needs approval". Anything but an array counts as an empty queue and
// withdraws every request notice.
void RequestNotices::queue_changed(const nlohmann::ordered_json& pending_items) {
    // Every element counts here, not only the few the tray lists.
    std::set<std::string, std::less<>> ids;
    std::vector<const nlohmann::ordered_json*> fresh;
    std::lock_guard guard(mutex_);
    if (pending_items.is_array()) {
        for (const auto& element : pending_items) {
            const std::string* id = request_id_of(element);
            if (!id || !ids.insert(*id).second) {
                continue;
            }
            if (known_ && !known_->contains(*id)) {
                fresh.push_back(&element);
            }
        }
    }
    // Collected first, because withdraw_locked() erases from shown_, which this loop is walking.
    std::vector<std::string> gone;
    for (const auto& [id, _] : shown_) {
        if (!ids.contains(id)) {
            gone.push_back(id);
        }
    }
    for (const auto& id : gone) {
        withdraw_locked(id);
    }
    std::erase_if(unshown_, [&](const std::string& id) { return !ids.contains(id); });
    // Recorded even while notices are off, so turning them on later does not announce requests
    // that were already waiting.
    known_ = std::move(ids);
    if (enabled_) {
        for (const auto* element : fresh) {
            const std::string& id = *request_id_of(*element);
            if (shown_.size() >= kMaxRequestNotices) {
                unshown_.insert(id);
                continue;
            }
            auto notice = pending_notice(*element);
            auto hash = element->contains("payload_hash") && (*element)["payload_hash"].is_string()
                            ? (*element)["payload_hash"].get<std::string>()
                            : std::string();
            if (notice && !post_locked(std::move(*notice), Shown{std::move(hash), std::nullopt})) {
                break; // no server: nothing more to try now
            }
        }
    }
    update_more_locked();
}

void RequestNotices::forget_queue() {
    std::lock_guard guard(mutex_);
    known_.reset();
}

void RequestNotices::update_more_locked() {
    const std::size_t n = unshown_.size();
    if (n == more_shown_) {
        return;
    }
    if (n == 0) {
        more_shown_ = 0;
        shell_.withdraw_notification(kMoreRequestsKey);
        return;
    }
    Notification notice;
    notice.key = std::string(kMoreRequestsKey);
    notice.title = std::string(kNoticeTitle);
    notice.body = more_requests_text(n);
    notice.actions = {{"review", "Review"}};
    notice.on_action = [this](const std::string&) { show_main(shell_); };
    // A failed post is stored as 0, so the next call with requests left over tries again.
    more_shown_ = shell_.notify(std::move(notice)) ? n : 0;
}

// The place this frees is not given to a request from unshown_; those stay in the count.
void RequestNotices::decided(std::string_view request_id) {
    std::lock_guard guard(mutex_);
    if (shown_.contains(request_id)) {
        withdraw_locked(std::string(request_id));
    }
    if (auto it = unshown_.find(request_id); it != unshown_.end()) {
        unshown_.erase(it);
        update_more_locked();
    }
}

void RequestNotices::withdraw_locked(const std::string& key) {
    // A copy: the key may be the map's own, which erasing frees.
    const std::string request_id = key; // NOLINT(performance-unnecessary-copy-initialization)
    shown_.erase(request_id);
    shell_.withdraw_notification(request_id);
}

void RequestNotices::act(const std::string& request_id, const std::string& action) {
    // A copy taken under the lock. It outlives the withdrawal that Deny makes just below, and it
    // lets the toast and the tray be called with the mutex released, so a call from them back into
    // this class can take it.
    std::optional<Shown> shown;
    {
        std::lock_guard guard(mutex_);
        if (auto it = shown_.find(request_id); it != shown_.end()) {
            shown = it->second;
        }
        if (action == "deny") {
            withdraw_locked(request_id);
        }
    }
    if (action == "review") {
        // The toast shows the request whole; without it, the main window.
        if (!shown || !shown->toast_payload || !toast_.show(*shown->toast_payload)) {
            toast_.open_inbox(request_id);
        }
        return;
    }
    if (action == "deny") {
        // Only the request the notice showed, still pending as it was shown;
        // anything else opens the main window on the current list.
        auto items = tray_.items_snapshot();
        auto it = std::ranges::find(items, request_id, &TrayPendingItem::request_id);
        // If the notice showed hash h1 and the tray now lists the same id with h2, the request has
        // changed since, and no verdict is sent.
        if (shown && it != items.end() && it->payload_hash == shown->payload_hash) {
            // The same verdict path as the tray's Deny.
            tray_.emit_verdict(*it, "denied", 0);
        } else {
            toast_.open_inbox(request_id);
        }
    }
}

} // namespace kestrovan::app
