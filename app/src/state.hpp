#pragma once
// The one application context: the platform seams, the managed state of the
// sign-in, the secure store with its cache, and the workers and lanes that
// run the commands that may wait. Handlers receive it by reference.
#include "approval_settings.hpp"
#include "approval_toast.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/autostart.hpp"
#include "kestrovan/app/lock.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/app/tray.hpp"
#include "kestrovan/clock.hpp"
#include "oauth_loopback.hpp"
#include "oneshot.hpp"
#include "pending_watcher.hpp"
#include "request_notices.hpp"
#include "workers.hpp"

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

// The sign-in's slots: the started sign-in and its listener's port.
struct SignInSlots {
    PoisonLock<std::optional<OauthInFlight>> oauth_in_flight{"oauth state lock poisoned"};
    PoisonLock<std::optional<std::uint16_t>> oauth_port{"oauth port lock poisoned"};
};

// How long the sign-in waits; tests shorten these.
struct OauthTimings {
    std::chrono::milliseconds read_timeout{15'000}; // per connection to the listener
    std::chrono::milliseconds finish_wait{180'000}; // for the browser to come back
};

struct Application::State {
    explicit State(Platform p)
        : platform(p), store(p.keychain), toast(p.shell), tray(p.shell),
          notices(p.shell, tray, toast),
          watcher({p.shell, store, p.transports, tray, toast, notices}) {}

    Platform platform;
    SignInSlots sign_in;
    SecureStore store; // holds the keychain cache
    OauthTimings oauth_timings;

    ApprovalToast toast;    // the toast window's last payload
    Tray tray;              // the tray's pending items and count, and the icon
    RequestNotices notices; // desktop notifications of new requests
    PendingWatcher watcher; // the pending poll that feeds the three above and the page
    Autostart autostart;    // the start-at-login entry; tests point it elsewhere
    // How approvals are confirmed; tests point it at a file of their own.
    ApprovalSettings settings;
    RequestRisks risks; // the risk class of each request the core fetched itself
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
