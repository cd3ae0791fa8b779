#pragma once
// Desktop notifications for new approval requests: one for each request that
// joins the queue (at most three up at once, the rest counted in one more
// notice), with "Review" and "Deny" but never "Approve" (an approval is given
// where the request can be seen whole), withdrawn when the request is decided
// or leaves the queue.
#include "approval_toast.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/tray.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestrovan::app {

inline constexpr std::string_view kNoticeTitle = "Approval needed";
inline constexpr std::size_t kMaxRequestNotices = 3;
// The key of the one notice that counts the new requests beyond the three.
inline constexpr std::string_view kMoreRequestsKey = "more-requests";

// The notification for one pending item; std::nullopt when it names no request.
std::optional<Notification> pending_notice(const nlohmann::ordered_json& pending_item);
// The same for the request in a toast payload.
std::optional<Notification> request_notice(const nlohmann::ordered_json& toast_payload);
// "{n} more requests need approval" ("1 more request needs approval").
std::string more_requests_text(std::size_t n);

class RequestNotices {
public:
    RequestNotices(Shell& shell, Tray& tray, ApprovalToast& toast)
        : shell_(shell), tray_(tray), toast_(toast) {}
    RequestNotices(const RequestNotices&) = delete;
    RequestNotices& operator=(const RequestNotices&) = delete;

    // On by default; turning them off withdraws those shown.
    void set_enabled(bool enabled);
    bool enabled();

    // The toast was raised with this payload: its notice goes up if there is
    // room, and its Review shows the toast again.
    void request_raised(const nlohmann::ordered_json& toast_payload);
    // The queue now holds only the requests of this pending-items array. Each
    // request that was not in the last queue gets a notice; the first queue
    // after start only records what waits.
    void queue_changed(const nlohmann::ordered_json& pending_items);
    // Another account, or a session that ended: the next queue only records
    // what waits, as the first one after start does.
    void forget_queue();
    void decided(std::string_view request_id);
    // The user chose `action` ("review" or "deny") on the request's notice.
    void act(const std::string& request_id, const std::string& action);

private:
    struct Shown {
        std::string payload_hash; // of the request as its notice showed it
        std::optional<nlohmann::ordered_json> toast_payload;
    };
    bool post_locked(Notification notice, Shown shown);
    void withdraw_locked(const std::string& request_id);
    void update_more_locked();

    Shell& shell_;
    Tray& tray_;
    ApprovalToast& toast_;
    std::mutex mutex_;
    bool enabled_ = true;
    std::map<std::string, Shown, std::less<>> shown_; // the requests with a notice up
    // Ids of the last queue; none before the first.
    std::optional<std::set<std::string, std::less<>>> known_;
    // New requests that found no room, counted in the one more notice.
    std::set<std::string, std::less<>> unshown_;
    std::size_t more_shown_ = 0; // the count the more notice says; 0 when none is up
};

} // namespace kestrovan::app
