#pragma once
// Handlers of the browser sign-in, enrollment and user-session commands.
#include "kestrovan/app/commands.hpp"

#include <cstdint>

namespace kestrovan::app::cmd {

CommandResult oauth_start_cmd(const Invocation& call);
CommandResult oauth_finish_cmd(const Invocation& call); // runs on a worker
CommandResult oauth_cancel_cmd(const Invocation& call);
CommandResult enroll_device_cmd(const Invocation& call);
CommandResult user_session(const Invocation& call);

} // namespace kestrovan::app::cmd

namespace kestrovan::app {

// The cancel path without a call: used when the application goes away.
void cancel_sign_in(Application::State& state);

} // namespace kestrovan::app
