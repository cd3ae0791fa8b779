#pragma once
// The table of every event the application sends to the pages: its name and
// the record its payload is (page_records.hpp, ui/src/records.ts). Events are
// emitted through these names only, and the web UI's `listen` is typed by the
// same table (ui/src/commands.ts).
#include <string_view>

namespace kestrovan::app {

struct EventSpec {
    std::string_view name;
    std::string_view payload; // the payload's record name
};

namespace event {
// The toast window's request, sent to it on every show.
inline constexpr EventSpec kApprovalToastPayload{"approval-toast-payload", "ToastPayload"};
// The toast decided a request: every window refreshes its list.
inline constexpr EventSpec kApprovalToastDone{"approval-toast-done", "ToastDone"};
// The toast's "open" asks the main window to show the request.
inline constexpr EventSpec kApprovalToastOpenInbox{"approval-toast-open-inbox", "ToastOpenInbox"};
// A verdict chosen in the tray menu or a notification.
inline constexpr EventSpec kTrayVerdict{"tray-verdict", "TrayVerdict"};
// The pending watcher's list, state and clock offset changed.
inline constexpr EventSpec kPendingChanged{"pending-changed", "PendingChanged"};
} // namespace event

inline constexpr EventSpec kEventTable[] = {
    event::kApprovalToastPayload, event::kApprovalToastDone, event::kApprovalToastOpenInbox,
    event::kTrayVerdict,          event::kPendingChanged,
};

} // namespace kestrovan::app
