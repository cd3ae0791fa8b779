#pragma once
// The one application context: the platform seams, the managed state of the
// sign-in, the secure store with its cache, and the workers and lanes that
// run the commands that may wait. Handlers receive it by reference.
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/approval_toast.hpp"
#include "kestrovan/app/autostart.hpp"
#include "kestrovan/app/lock.hpp"
#include "kestrovan/app/oauth_loopback.hpp"
#include "kestrovan/app/oneshot.hpp"
#include "kestrovan/app/request_notices.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/app/tray.hpp"
#include "kestrovan/clock.hpp"
#include "pending_watcher.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrovan::app {

// A started sign-in that has not been collected yet.
struct OauthInFlight {
    OneShotReceiver<OauthOutcome> result_rx;
    std::string origin;
    std::string verifier; // PKCE verifier, wiped on release
    std::string redirect_uri;
    std::uint16_t port = 0;

    OauthInFlight(OneShotReceiver<OauthOutcome> rx, std::string origin, std::string verifier,
                  std::string redirect_uri, std::uint16_t port);
    OauthInFlight(OauthInFlight&&) noexcept = default;
    OauthInFlight& operator=(OauthInFlight&&) noexcept = default;
    ~OauthInFlight();
};

struct AppState {
    PoisonLock<std::optional<OauthInFlight>> oauth_in_flight{"oauth state lock poisoned"};
    PoisonLock<std::optional<std::uint16_t>> oauth_port{"oauth port lock poisoned"};
};

// How long the sign-in waits; tests shorten these.
struct OauthTimings {
    std::chrono::milliseconds read_timeout{15'000}; // per connection to the listener
    std::chrono::milliseconds finish_wait{180'000}; // for the browser to come back
};

// Runs tasks on threads of their own and joins them: finished ones on the
// next run, the rest when the application goes away.
class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { join_all(); }
    void run(std::function<void()> task);
    void join_all();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<Worker> workers_;
};

// Serial queues by key: the tasks of one key run one after another in the
// order posted, on one worker while the key has work; different keys run side
// by side.
class SerialLanes {
public:
    void post(Workers& workers, std::string key, std::function<void()> task);

private:
    void drain(const std::string& key);
    std::mutex mutex_;
    std::map<std::string, std::deque<std::function<void()>>> queues_;
};

// Calls that share one answer: while a call of a key is in flight, later
// calls of that key wait for its answer instead of starting their own.
class JoinedCalls {
public:
    // True when a call of `key` is in flight: `reply` was taken and gets its
    // answer. Otherwise the caller now owns the call and, when it has the
    // answer, gives it to every reply finish() returns.
    bool join(const std::string& key, Reply& reply);
    std::vector<Reply> finish(const std::string& key);

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> waiting_;
};

struct Application::State {
    explicit State(Platform p)
        : platform(p), store(p.keychain), toast(p.shell), tray(p.shell),
          notices(p.shell, tray, toast),
          watcher({p.shell, store, p.transports, tray, toast, notices}) {}

    Platform platform;
    AppState app;
    SecureStore store; // holds the keychain cache
    OauthTimings oauth_timings;

    ApprovalToast toast;    // the toast window's last payload
    Tray tray;              // the tray's pending items and count, and the icon
    RequestNotices notices; // desktop notifications of new requests
    PendingWatcher watcher; // the pending poll that feeds the three above and the page
    Autostart autostart;    // the start-at-login entry; tests point it elsewhere
    // The wall clock of verdict timestamps and quiet grants; tests pin it.
    clock::Clock clock = clock::system();

    // Main-thread commands run one at a time even when a shell dispatches
    // from several threads; recursive so a nested dispatch on the same
    // thread (a shell iterating its loop inside a handler) cannot deadlock.
    std::recursive_mutex main_commands;
    SerialLanes lanes; // session commands, verdicts per request, file writes
    JoinedCalls polls; // list_pending in flight, by origin and session generation
    // Counts the starts and ends of session commands, so that a poll asked
    // for after a switch does not join one for the account before it.
    std::atomic<std::uint64_t> session_generation{0};

    Workers workers; // last member: joined before the state above is destroyed
};

} // namespace kestrovan::app
