#pragma once
// The approval commands: the pending list, the signed verdict with its quiet
// grant and remembered policy follow-ups, and local confirmation.
#include "kestrovan/app/commands.hpp"
#include "kestrovan/clock.hpp"
#include "kestrovan/crypto.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrovan::app {

class SecureStore;
class TransportFactory;

// What a quiet session grant is armed with; plugin and tool arrive trimmed.
struct QuietGrantRequest {
    std::string_view origin;
    std::string_view device_token;
    const crypto::DeviceKey& device_key;
    std::string_view device_id;
    std::string_view profile_id;
    std::string_view host_instance;
    std::string_view plugin;
    std::string_view tool;
    std::uint32_t minutes;
};

// Signs a grant document with the device key and posts it to the broker.
std::expected<void, std::string> arm_quiet_grant(TransportFactory& transports,
                                                 const clock::Clock& clock,
                                                 const QuietGrantRequest& request);

// Remembers a durable policy for the plug-in action with the user token.
std::expected<void, std::string>
remember_tool_policy(SecureStore& store, TransportFactory& transports, std::string_view origin,
                     std::string_view plugin, std::string_view action, std::string_view nonce);

} // namespace kestrovan::app

namespace kestrovan::app::cmd {

CommandResult list_pending(const Invocation& call);
CommandResult submit_verdict_cmd(const Invocation& call);
CommandResult local_biometric_confirm(const Invocation& call);

} // namespace kestrovan::app::cmd
