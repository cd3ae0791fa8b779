// The application context and the dispatcher derived from the command table.
#include "kestrovan/app/application.hpp"

#include "approval_settings.hpp"
#include "approval_toast.hpp"
#include "cmd_signin.hpp"
#include "fmt.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/diagnostics.hpp"
#include "state.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::app {

namespace {

// Runs one decoded call; nothing escapes as an exception.
CommandResult run_handler(const CommandSpec& spec, Application::State& state, const Args& args,
                          std::string_view window) {
    try {
        return spec.handler(Invocation{state, args, window});
    } catch (const std::exception& e) {
        return std::unexpected(fmt("command {} failed: {}", spec.name, e.what()));
    } catch (...) {
        return std::unexpected(fmt("command {} failed", spec.name));
    }
}

// One call on its way to a worker. The decoded arguments (which may hold
// passwords and tokens) wipe themselves when the last holder lets go.
struct QueuedCall {
    const CommandSpec& spec;
    Args args;
    std::string window;
};

} // namespace

Application::Application(Platform platform) : state_(std::make_unique<State>(platform)) {
    platform.shell.on_monitors_changed(
        [state = state_.get()] { replace_toast(state->platform.shell, state->toast); });
    State& state = *state_;
    state.watcher.set_items_observer(
        [&state](const nlohmann::ordered_json& items) { state.risks.replace(items); });
    // The main thread reads what the warm-up or a command already read.
    state.watcher.set_method_probe([&state](const nlohmann::ordered_json& item) {
        std::string id;
        if (item.is_object() && item.contains("request_id") && item.at("request_id").is_string()) {
            id = item.at("request_id").get<std::string>();
        }
        const auto risk = state.risks.find(id);
        return effective_method(state.settings.cached(),
                                risk ? std::optional<std::string_view>(risk->risk_class)
                                     : std::nullopt);
    });
}

Application::~Application() {
    // Quitting waits for nothing the broker or the user holds: the broker
    // calls in flight end now (their commands fail; a page that is going away
    // hears nothing more), and so do a keyring unlock or a confirmation
    // prompt left open; the watcher's thread ends, and a sign-in waiting for
    // the browser wakes its listener, so the workers joined below end at once.
    // The lock probe reads an object of the shell's that may already be gone.
    state_->watcher.set_locked_probe({});
    state_->platform.transports.shut_down();
    state_->platform.keychain.shut_down();
    state_->platform.presence.shut_down();
    state_->watcher.shut_down();
    cancel_sign_in(*state_);
    state_->workers.join_all();
}

Application::State& Application::state() {
    return *state_;
}

bool Application::setup() {
    // Without a tray the application runs on; closing the main window then
    // minimises it.
    auto tray = state_->tray.setup();
    if (!tray) {
        diagnose("kestrovan-desktop: tray setup failed (app continues): ", tray.error());
    }
    // Warms the keychain cache off the main thread, since a locked keyring
    // waits for its unlock prompt; a failure (for example access denied)
    // leaves it unloaded and the next read tries again.
    state_->workers.run([state = state_.get()] {
        (void)state->settings.load();
        (void)state->store.ensure_loaded();
    });
    state_->watcher.start();
    return tray.has_value();
}

void Application::wake_pending_watch() {
    state_->watcher.reset_backoff();
}

void Application::set_session_locked_probe(std::function<bool()> locked) {
    state_->watcher.set_locked_probe(std::move(locked));
}

void Application::dispatch(std::string_view name, const nlohmann::json& args,
                           std::string_view window, Reply reply) {
    // The first outcome wins: a reply that throws, or a failure after the
    // reply, does not reach the page twice.
    Reply once = [replied = std::make_shared<std::atomic<bool>>(false),
                  reply = std::move(reply)](CommandResult result) {
        if (!replied->exchange(true))
            reply(std::move(result));
    };
    try {
        const CommandSpec* spec = find_command(name);
        if (!spec) {
            once(std::unexpected(unknown_command_text(name)));
            return;
        }
        // Decoding is quick and needs nothing but the arguments: a bad call
        // is answered here, before anything runs or waits.
        auto decoded = decode_args(*spec, args);
        if (!decoded) {
            once(std::unexpected(std::move(decoded.error())));
            return;
        }
        State& state = *state_;
        if (spec->runs == Runs::Main) {
            std::unique_lock serial(state.main_commands);
            CommandResult result = run_handler(*spec, state, *decoded, window);
            serial.unlock();
            once(std::move(result));
            return;
        }
        auto call = std::make_shared<QueuedCall>(*spec, std::move(*decoded), std::string(window));
        auto run = [&state, call] {
            return run_handler(call->spec, state, call->args, call->window);
        };
        switch (spec->runs) {
        case Runs::Main:
            break;
        case Runs::Worker:
            state.workers.run([run, once] { once(run()); });
            return;
        case Runs::Session:
            state.lanes.post(state.workers, "session", [&state, run, once] {
                // A poll that starts while the session changes, or after,
                // does not join one that started before.
                ++state.session_generation;
                auto result = run();
                ++state.session_generation;
                once(std::move(result));
            });
            return;
        case Runs::Verdict:
            state.lanes.post(state.workers, "verdict\n" + call->args.string("requestId"),
                             [&state, call, run, once] {
                                 auto result = run();
                                 std::expected<void, std::string> outcome;
                                 if (!result)
                                     outcome = std::unexpected(result.error());
                                 // The watcher polls at once and may name a lost
                                 // answer: the page hears the failure first, or
                                 // the failure would cover that note.
                                 once(std::move(result));
                                 state.watcher.verdict_finished(call->args.string("requestId"),
                                                                call->args.string("decision"),
                                                                outcome);
                             });
            return;
        case Runs::Files:
            state.lanes.post(state.workers, "files", [run, once] { once(run()); });
            return;
        case Runs::Poll: {
            auto key = call->args.string("origin") + "\n" +
                       std::to_string(state.session_generation.load());
            Reply mine = once;
            if (state.polls.join(key, mine))
                return; // answered with the poll in flight
            auto answer_all = [&state, key, once](const CommandResult& result) {
                for (auto& joined : state.polls.finish(key)) {
                    try {
                        joined(result);
                    } catch (...) {
                        // One page's failing reply does not cost the others theirs.
                    }
                }
                once(result);
            };
            try {
                state.workers.run([run, answer_all] { answer_all(run()); });
            } catch (...) {
                answer_all(std::unexpected(fmt("internal error in command {}", name)));
            }
            return;
        }
        }
    } catch (...) {
        once(std::unexpected(fmt("internal error in command {}", name)));
    }
}

} // namespace kestrovan::app
