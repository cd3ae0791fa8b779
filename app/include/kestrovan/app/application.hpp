#pragma once
// The application: the one context that owns managed state and the platform
// seams, and the dispatcher of named commands. Shells create exactly one.
#include "kestrovan/app/platform.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrovan::app {

// A command's outcome: its JSON result, or the one error string the page shows.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using Reply = std::function<void(CommandResult)>;

struct Platform {
    Keychain& keychain;
    Shell& shell;
    TransportFactory& transports;
    LocalPresence& presence;
};

class Application {
public:
    explicit Application(Platform platform);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The setup step, on the main thread once the main window exists: the
    // tray, then warming the keychain cache. Never fails; true when the tray
    // icon is up.
    bool setup();

    // Called on the main thread. Decodes the arguments at once; a command
    // that runs on the main thread (`Runs::Main`) then runs to completion and
    // calls `reply` before returning. Every other command runs on a worker,
    // in the order its run mode asks, and calls `reply` from there; shells
    // hand that to their main thread. An unknown name is refused with the one
    // unknown-command text; whatever happens, `reply` is called exactly once
    // and nothing is thrown. app/README.md lists the threads and their rules.
    void dispatch(std::string_view name, const nlohmann::json& args, std::string_view window,
                  Reply reply);

    // The network came back or the computer woke: the pending watcher asks
    // the broker at once and forgets its back-off. Any thread.
    void wake_pending_watch();
    // Tells the pending watcher whether the desktop session is locked now
    // (no toast is raised then); called on the main thread, must not block.
    void set_session_locked_probe(std::function<bool()> locked);

    struct State; // managed state and module state, defined in app/src
    State& state();

private:
    std::unique_ptr<State> state_;
};

} // namespace kestrovan::app
