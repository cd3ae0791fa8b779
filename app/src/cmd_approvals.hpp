#pragma once
// The approval commands: the pending list, the signed verdict with its quiet
// grant and remembered policy follow-ups, and local confirmation.
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/clock.hpp"
#include "kestrovan/crypto.hpp"

#include <cstdint>
#include <expected>
#include <optional>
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

// The confirmation an approval of `request_id` needs now: the settings read
// from their file, raised for the request's risk class as the core fetched it.
std::string approval_method_for(Application::State& state, std::string_view request_id);
// Runs that confirmation where the core runs it: system authentication asks
// the session's agent; every other method was confirmed in the page. The
// errors are those of `local_biometric_confirm`.
std::expected<void, std::string> confirm_approval(Application::State& state,
                                                  std::string_view request_id);

// Signs a grant document with the device key and posts it to the broker.
std::expected<void, std::string> arm_quiet_grant(TransportFactory& transports,
                                                 const clock::Clock& clock,
                                                 const QuietGrantRequest& request);

// Remembers a durable policy for the plug-in action with the user token read
// together with the verdict's other session values.
std::expected<void, std::string>
remember_tool_policy(const std::optional<SecretText>& user_token, TransportFactory& transports,
                     std::string_view origin, std::string_view plugin, std::string_view action,
                     std::string_view nonce);

} // namespace kestrovan::app

namespace kestrovan::app::cmd {

CommandResult list_pending(const Invocation& call);
CommandResult submit_verdict_cmd(const Invocation& call);
CommandResult local_biometric_confirm(const Invocation& call);
CommandResult approval_settings_get(const Invocation& call);
CommandResult approval_settings_set(const Invocation& call);
CommandResult approval_method_for(const Invocation& call);

} // namespace kestrovan::app::cmd
