#pragma once
// Handlers of the commands for the desktop around the window: the tray, the
// pending watcher, notifications, start at login, input checks and the toast.
#include "kestrovan/app/commands.hpp"

namespace kestrovan::app::cmd {

CommandResult tray_set_origin(const Invocation& call);
CommandResult tray_set_pending_items(const Invocation& call);
CommandResult tray_set_pending_count(const Invocation& call);
CommandResult tray_set_quiet_after_approve(const Invocation& call);
CommandResult pending_watch_now(const Invocation& call);
CommandResult pending_watch_configure(const Invocation& call);
CommandResult notifications_set_enabled(const Invocation& call);
CommandResult autostart_get(const Invocation& call);
CommandResult autostart_set(const Invocation& call);
CommandResult synthetic_input_get(const Invocation& call);
CommandResult approval_toast_show(const Invocation& call);
CommandResult approval_toast_get(const Invocation& call);
CommandResult approval_toast_hide(const Invocation& call);
CommandResult approval_toast_done(const Invocation& call);
CommandResult approval_toast_open_inbox(const Invocation& call);

} // namespace kestrovan::app::cmd
