/*
 * Turns calls from the pages into work on the tray, the toast, the pending watcher, the notices,
 * autostart and the shell, all reached through the shared application state. A handler reads its
 * arguments by key, passes them on and answers null or a small record. Showing the toast and
 * setting autostart can fail, and their error becomes the answer of the command. Several handlers
 * must tell two parts about one event, such as the tray and the notices about a changed queue.
 */
#include "cmd_desktop.hpp"

#include "kestrovan/app/application.hpp"
#include "kestrovan/app/autostart.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/text.hpp"
#include "page_records.hpp"
#include "state.hpp"

#include <expected>
#include <string>
#include <utility>

namespace kestrovan::app::cmd {

CommandResult tray_set_origin(const Invocation& call) {
    // Compared before set_origin replaces the old value, since afterwards a change could no longer
    // be seen. The argument is trimmed for the comparison, so " abc " against a stored "abc"
    // counts as no change and starts no poll.
    const bool changed =
        call.state.tray.origin() != std::string(text::trim(call.args.string("origin")));
    call.state.tray.set_origin(call.args.string("origin"));
    if (changed) {
        call.state.watcher.poll_now();
    }
    return nullptr;
}

CommandResult pending_watch_now(const Invocation& call) {
    // Passes true, unlike the other handlers here, which call poll_now with its default.
    call.state.watcher.poll_now(true);
    return nullptr;
}

// The page's word for the method is not taken: the toast names the method of
// the core's own settings, and every approval is checked against them.
CommandResult pending_watch_configure(const Invocation& call) {
    call.state.watcher.poll_now();
    return nullptr;
}

CommandResult tray_set_pending_items(const Invocation& call) {
    call.state.tray.set_pending_items(call.args.json("items"));
    call.state.notices.queue_changed(call.args.json("items"));
    return nullptr;
}

CommandResult tray_set_pending_count(const Invocation& call) {
    call.state.tray.set_pending_count(call.args.u32("count"));
    return nullptr;
}

CommandResult tray_set_quiet_after_approve(const Invocation& call) {
    call.state.tray.set_quiet_after_approve(call.args.u32("minutes"));
    return nullptr;
}

CommandResult notifications_set_enabled(const Invocation& call) {
    call.state.notices.set_enabled(call.args.boolean("enabled"));
    return nullptr;
}

namespace {
nlohmann::ordered_json autostart_state(const Autostart& autostart) {
    return AutostartState{autostart.enabled()}.to_json();
}
} // namespace

CommandResult autostart_get(const Invocation& call) {
    return autostart_state(call.state.autostart);
}

CommandResult autostart_set(const Invocation& call) {
    if (auto set = call.state.autostart.set_enabled(call.args.boolean("enabled")); !set) {
        return std::unexpected(std::move(set.error()));
    }
    // The answer is read back from autostart after the change, not copied from the argument.
    return autostart_state(call.state.autostart);
}

CommandResult synthetic_input_get(const Invocation& call) {
    return SyntheticInput{call.state.platform.shell.ignores_synthetic_input()}.to_json();
}

CommandResult approval_toast_show(const Invocation& call) {
    // The notice goes up even when the toast window cannot be shown.
    call.state.notices.request_raised(call.args.json("payload"));
    auto shown = call.state.toast.show(call.args.json("payload"));
    // The notice is already raised and is not withdrawn here, so a page that tries again after
    // this error raises it once more.
    if (!shown) {
        return std::unexpected(std::move(shown.error()));
    }
    return nullptr;
}

CommandResult approval_toast_get(const Invocation& call) {
    return call.state.toast.get();
}

CommandResult approval_toast_hide(const Invocation& call) {
    call.state.toast.hide();
    call.state.watcher.toast_closed();
    return nullptr;
}

CommandResult approval_toast_done(const Invocation& call) {
    // The watcher gets only the request id; the decision goes to the toast alone.
    call.state.watcher.toast_done(call.args.string("requestId"));
    call.state.toast.done(call.args.string("requestId"), call.args.string("decision"));
    return nullptr;
}

CommandResult approval_toast_open_inbox(const Invocation& call) {
    call.state.toast.open_inbox(call.args.string("requestId"));
    return nullptr;
}

} // namespace kestrovan::app::cmd
