#pragma once
// Local confirmation through polkit: asks the authority to authorise the
// confirm-approval action for this process, letting the session's
// authentication agent prompt the user.
#include "kestrovan/app/platform.hpp"

#include <expected>
#include <string>
#include <string_view>

typedef struct _GCancellable GCancellable; // as GLib declares it

namespace kestrovan::platform {

inline constexpr std::string_view kConfirmApprovalAction = "ca.kestrovan.desktop.confirm-approval";

class PolkitPresence final : public app::LocalPresence {
public:
    // Asks the authority on the system bus.
    PolkitPresence();
    // Asks the authority on the bus at `bus_address` (a private bus in tests).
    explicit PolkitPresence(std::string bus_address);
    ~PolkitPresence() override;
    PolkitPresence(const PolkitPresence&) = delete;
    PolkitPresence& operator=(const PolkitPresence&) = delete;

    // Approved when authorised; Denied when refused or dismissed; an error
    // naming the cause when polkit, the action or an agent is unavailable.
    // Blocks until the user has answered the agent's prompt, or until
    // `shut_down`.
    std::expected<Outcome, std::string> confirm(std::string_view prompt) override;
    // Ends a confirmation that waits for the user, and any later one at
    // once, with an error. Any thread.
    void shut_down() override;

private:
    std::string bus_address_;
    GCancellable* cancellable_;
};

} // namespace kestrovan::platform
