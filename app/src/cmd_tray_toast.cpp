/*
 * Passes tray and toast commands straight to the tray and the toast in the shared application
 * state. The handlers keep nothing of their own and involve no other part of that state. The
 * setters answer null once the call returns, and reading the toast answers with whatever the toast
 * gives.
 */
#include "cmd_tray_toast.hpp"

#include "state.hpp"

namespace kestrovan::app::cmd {

CommandResult tray_set_origin(const Invocation& call) {
    call.state.tray.set_origin(call.args.string("origin"));
    return nullptr;
}

CommandResult tray_set_pending_items(const Invocation& call) {
    call.state.tray.set_pending_items(call.args.json("items"));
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

CommandResult approval_toast_show(const Invocation& call) {
    auto shown = call.state.toast.show(call.args.json("payload"));
    // The one path here that answers with an error: the toast's text is moved into the answer, and
    // null is given only when the toast was shown.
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
    return nullptr;
}

CommandResult approval_toast_done(const Invocation& call) {
    call.state.toast.done(call.args.string("requestId"), call.args.string("decision"));
    return nullptr;
}

CommandResult approval_toast_open_inbox(const Invocation& call) {
    call.state.toast.open_inbox(call.args.string("requestId"));
    return nullptr;
}

} // namespace kestrovan::app::cmd
