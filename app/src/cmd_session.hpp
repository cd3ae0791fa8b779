#pragma once
// Handlers of the session and identity commands.
#include "kestrovan/app/commands.hpp"

namespace kestrovan::app::cmd {

CommandResult load_session(const Invocation& call);
CommandResult clear_session(const Invocation& call);
CommandResult identity_snapshot_cmd(const Invocation& call);
CommandResult identity_activate_cmd(const Invocation& call);
CommandResult identity_delete_cmd(const Invocation& call);

} // namespace kestrovan::app::cmd
