#pragma once
// Local confirmation through polkit: asks the authority to authorise the
// confirm-approval action for this process, letting the session's
// authentication agent prompt the user.
#include "kestrovan/app/platform.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kestrovan::platform {

inline constexpr std::string_view kConfirmApprovalAction = "ca.kestrovan.desktop.confirm-approval";

class PolkitPresence final : public app::LocalPresence {
public:
    // Asks the authority on the system bus.
    PolkitPresence() = default;
    // Asks the authority on the bus at `bus_address` (a private bus in tests).
    explicit PolkitPresence(std::string bus_address) : bus_address_(std::move(bus_address)) {}

    // Approved when authorised; Denied when refused or dismissed; an error
    // naming the cause when polkit, the action or an agent is unavailable.
    // Blocks until the user has answered the agent's prompt.
    std::expected<Outcome, std::string> confirm(std::string_view prompt) override;

private:
    std::string bus_address_;
};

} // namespace kestrovan::platform
