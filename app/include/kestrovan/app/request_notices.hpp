#pragma once
// Desktop notifications for new approval requests: posted when the toast is
// raised for a request, with "Review" and "Deny" but never "Approve" (an
// approval is given where the request can be seen whole), and withdrawn when
// the request is decided or leaves the queue.
#include "kestrovan/app/approval_toast.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/tray.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::app {

inline constexpr std::string_view kNoticeTitle = "Approval needed";

// The notification for the request in a toast payload; std::nullopt when the
// payload names no request.
std::optional<Notification> request_notice(const nlohmann::ordered_json& toast_payload);

class RequestNotices {
public:
    RequestNotices(Shell& shell, Tray& tray, ApprovalToast& toast)
        : shell_(shell), tray_(tray), toast_(toast) {}
    RequestNotices(const RequestNotices&) = delete;
    RequestNotices& operator=(const RequestNotices&) = delete;

    // On by default; turning them off withdraws those shown.
    void set_enabled(bool enabled);
    bool enabled();

    // The toast was raised with this payload.
    void request_raised(const nlohmann::ordered_json& toast_payload);
    // The queue now holds only the requests of this pending-items array.
    void queue_changed(const nlohmann::ordered_json& pending_items);
    void decided(std::string_view request_id);
    // The user chose `action` ("review" or "deny") on the request's notice.
    void act(const std::string& request_id, const std::string& action);

private:
    void withdraw_locked(const std::string& request_id);

    Shell& shell_;
    Tray& tray_;
    ApprovalToast& toast_;
    std::mutex mutex_;
    bool enabled_ = true;
    // The requests with a notice up, with the toast payload that raised them.
    std::map<std::string, nlohmann::ordered_json, std::less<>> shown_;
};

} // namespace kestrovan::app
