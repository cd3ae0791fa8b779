// Session and identity commands: thin ends over the secure store.
#include "cmd_session.hpp"

#include "kestrovan/app/application.hpp"
#include "kestrovan/app/commands.hpp"
#include "state.hpp"

#include <expected>
#include <string>
#include <utility>

namespace kestrovan::app::cmd {

namespace {

// Turns a store result without a value into a command answer: JSON null on success, the store's
// own error text on failure. The result is taken by value so that the error can be moved out.
CommandResult nothing(std::expected<void, std::string> r) {
    if (!r)
        return std::unexpected(std::move(r.error()));
    return nlohmann::ordered_json(nullptr);
}

} // namespace

CommandResult load_session(const Invocation& call) {
    return call.state.store.load_session();
}

CommandResult clear_session(const Invocation& call) {
    // Whatever the keychain says, nothing of the session stays on screen.
    call.state.watcher.stop();
    // The watcher is already stopped here, and a failed clear does not start it again.
    return nothing(call.state.store.clear_all());
}

CommandResult identity_snapshot_cmd(const Invocation& call) {
    return nothing(call.state.store.snapshot_active_to_identity(call.args.string("identityId")));
}

CommandResult identity_activate_cmd(const Invocation& call) {
    auto activated = call.state.store.activate_identity(call.args.string("identityId"));
    // Only a successful switch restarts the watcher; after a failure it is left as it was. The
    // test comes before the result is moved into the answer.
    if (activated) {
        call.state.watcher.restart();
    }
    return nothing(std::move(activated));
}

CommandResult identity_delete_cmd(const Invocation& call) {
    return nothing(call.state.store.delete_identity_slots(call.args.string("identityId")));
}

} // namespace kestrovan::app::cmd
