// The application context and the dispatcher derived from the command table.
#include "kestrovan/app/application.hpp"

#include "cmd_signin.hpp"
#include "fmt.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/diagnostics.hpp"
#include "state.hpp"

#include <atomic>
#include <cstdio>
#include <exception>

namespace kestrovan::app {

namespace {

// Decodes and runs one call; nothing escapes as an exception.
CommandResult run_command(const CommandSpec& spec, Application::State& state,
                          const nlohmann::json& args, std::string_view window) {
    try {
        auto decoded = decode_args(spec, args);
        if (!decoded)
            return std::unexpected(std::move(decoded.error()));
        return spec.handler(Invocation{state, *decoded, window});
    } catch (const std::exception& e) {
        return std::unexpected(fmt("command {} failed: {}", spec.name, e.what()));
    } catch (...) {
        return std::unexpected(fmt("command {} failed", spec.name));
    }
}

} // namespace

void Workers::run(std::function<void()> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(mutex_);
    // Finished workers are joined here so that threads do not pile up over
    // a long-running process.
    std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load())
            return false;
        w.thread.join();
        return true;
    });
    workers_.push_back({std::thread([task = std::move(task), done] {
                            try {
                                task();
                            } catch (...) {
                                // A throwing reply must not end the process.
                            }
                            done->store(true);
                        }),
                        done});
}

void Workers::join_all() {
    std::vector<Worker> workers;
    {
        std::lock_guard guard(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers)
        if (w.thread.joinable())
            w.thread.join();
}

Application::Application(Platform platform) : state_(std::make_unique<State>(platform)) {
    platform.shell.on_monitors_changed(
        [state = state_.get()] { replace_toast(state->platform.shell, state->toast); });
}

Application::~Application() {
    // A sign-in may be waiting for the browser: wake its listener so the
    // waiting worker ends now rather than at its time limit, then join it.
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
    state_->workers.run([state = state_.get()] { (void)state->store.ensure_loaded(); });
    return tray.has_value();
}

bool Application::is_command(std::string_view name) const {
    return find_command(name) != nullptr;
}

void Application::dispatch(std::string_view name, const nlohmann::json& args,
                           std::string_view window, Reply reply) {
    // The first outcome wins: a reply that throws, or a failure after the
    // reply, does not reach the page twice.
    auto once = [replied = std::make_shared<std::atomic<bool>>(false),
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
        if (spec->runs == Runs::Sync) {
            std::unique_lock serial(state_->sync_commands);
            CommandResult result = run_command(*spec, *state_, args, window);
            serial.unlock();
            once(std::move(result));
            return;
        }
        state_->workers.run([spec, state = state_.get(), args, window = std::string(window), once] {
            once(run_command(*spec, *state, args, window));
        });
    } catch (...) {
        once(std::unexpected(fmt("internal error in command {}", name)));
    }
}

} // namespace kestrovan::app
