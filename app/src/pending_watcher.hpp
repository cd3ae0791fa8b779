#pragma once
// The pending watcher: the one poll of the signed-in account's pending
// requests. A thread of its own asks the broker on a schedule (2.5 s while
// requests wait, 8 s otherwise, backing off while the broker cannot be
// reached, once a minute after the session was refused) and on demand; the
// main thread takes each answer into the tray, the toast, the desktop
// notifications and, only when something changed, the main page.
#include "approval_toast.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/app/tray.hpp"
#include "kestrovan/clock.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/records.hpp"
#include "live_stream.hpp"
#include "request_notices.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrovan::app {

inline constexpr std::chrono::milliseconds kPollBusy{2500};
inline constexpr std::chrono::milliseconds kPollIdle{8000};
inline constexpr std::chrono::milliseconds kPollRevoked{60'000};

// Why a pending list could not be fetched.
struct PendingFetchError {
    enum class Kind { NoSession, Store, Broker } kind;
    std::string text;                               // the command's error text
    std::optional<http::DesktopClientError> broker; // set for Kind::Broker
};

// The stored device token, or why there is none to poll with.
std::expected<SecretText, PendingFetchError> load_poll_token(SecureStore& store);
// GET the pending list from `origin` with the device token: the path of the
// `list_pending` command and of the watcher.
std::expected<records::PendingList, PendingFetchError>
fetch_pending_list(const SecretText& token, TransportFactory& transports, std::string_view origin);
// The same with the stored device token.
std::expected<records::PendingList, PendingFetchError>
fetch_pending_list(SecureStore& store, TransportFactory& transports, std::string_view origin);

// What the watcher knows of the broker.
enum class WatchState {
    SignedOut, // no session: nothing is polled until asked again
    Online,
    Offline, // transport failure, time-out, an error status or an unreadable answer
    Revoked, // the broker refused the device token
    Error,   // the keychain could not be read
};

struct WatchStatus {
    WatchState state = WatchState::SignedOut;
    std::string message;                 // what the banner says; empty while online or signed out
    std::string detail;                  // the raw error behind "Details", capped
    std::optional<double> retry_seconds; // the back-off step, before jitter

    // Equal when the banner would look the same: the detail is left out,
    // since transport texts differ from one failure to the next.
    bool same_banner(const WatchStatus& other) const {
        return state == other.state && message == other.message &&
               retry_seconds == other.retry_seconds;
    }
    nlohmann::ordered_json to_json() const;
};

// The host part of an origin ("https://b.example:8443" gives "b.example:8443").
std::string origin_host(std::string_view origin);

// The delay before the next poll. `failures` counts the failed polls in a
// row (the first failure is 1); `jitter` in [-1, 1] spreads the back-off by
// up to a tenth either way.
std::chrono::milliseconds next_poll_delay(WatchState state, bool has_items, unsigned failures,
                                          double jitter = 0);
// The back-off step before jitter, shown in the banner as whole seconds.
std::chrono::milliseconds backoff_step(unsigned failures);

// The state a failed fetch puts the watcher in, with its banner text.
WatchStatus failure_status(const PendingFetchError& error, std::string_view origin,
                           unsigned failures);

// Milliseconds the broker's clock is ahead of this computer's, from the
// answer's `server_time` ("YYYY-MM-DDTHH:MM:SS[.fff]Z") and the local time
// the answer was taken at; std::nullopt when the text is not such a time.
std::optional<std::int64_t> server_offset_ms(std::string_view server_time, clock::TimePoint local);

// Where a value lies in a JSON text: [begin, end).
struct JsonSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const JsonSpan&) const = default;
};

// The value of the member `key` of the object `text` at its top level (not
// of an object inside it), when that value is a string or a literal; none
// when it is absent, an object or array, or the scan cannot tell.
std::optional<JsonSpan> top_level_scalar(std::string_view text, std::string_view key);

// The first 14 characters of a request id, with "…" when cut.
std::string short_request_id(std::string_view id);

class PendingWatcher {
public:
    struct Parts {
        Shell& shell;
        SecureStore& store;
        TransportFactory& transports;
        Tray& tray;
        ApprovalToast& toast;
        RequestNotices& notices;
    };
    explicit PendingWatcher(Parts parts, clock::Clock wall = clock::system());
    ~PendingWatcher();
    PendingWatcher(const PendingWatcher&) = delete;
    PendingWatcher& operator=(const PendingWatcher&) = delete;

    // Starts the thread; its first poll only records what is queued.
    void start();
    // Ends the thread for good, without waiting for the next poll: called
    // after the transports shut down, which end a poll in flight. Nothing
    // it fetched afterwards is shown.
    void shut_down();
    // Polls at once: window focus or visibility, a verdict, a change of origin.
    // With `answer_page` the page hears the answer even when the watcher saw
    // the same list before: the page may have fetched a newer one itself
    // (for example with a request decided between two of the watcher's polls).
    void poll_now(bool answer_page = false);
    // A new account (sign-in, enrollment, switch): what was shown goes, and
    // the next poll only records what is queued.
    void restart();
    // Sign-out: empties everything; nothing is polled until asked again.
    void stop();
    // The network came back or the computer woke: poll at once and forget
    // the back-off.
    void reset_backoff();

    // The approval method a request's toast names, read when the toast is
    // raised; main thread, must not block. The toast page asks the core
    // again before it confirms, so the name only draws.
    void set_method_probe(std::function<std::string(const nlohmann::ordered_json& item)> method);
    // Told every whole pending list the main thread takes, and an empty one
    // when what was shown goes; main thread, must not block.
    void set_items_observer(std::function<void(const nlohmann::ordered_json& items)> observer);
    // Whether the session is locked now; read on the main thread.
    void set_locked_probe(std::function<bool()> locked);

    // A verdict ended. One whose answer was lost (it may have reached the
    // broker) is named to the page once a poll no longer returns the request.
    void verdict_finished(std::string_view request_id, std::string_view decision,
                          const std::expected<void, std::string>& outcome);
    // The toast page decided its request, or the toast was closed.
    void toast_done(std::string_view request_id);
    void toast_closed();

    // One poll, on the calling thread, its result handed to the main thread.
    // Returns the delay before the next. The thread runs exactly this.
    std::chrono::milliseconds poll_once();

    // The last status the main thread applied (for tests and the commands).
    WatchStatus status();

private:
    struct Result {
        std::uint64_t generation = 0;
        bool ok = false;
        nlohmann::ordered_json items; // array when ok
        std::optional<std::int64_t> offset_ms;
        WatchStatus status;
        bool clear = false;          // an account change: empty what was shown first
        bool answer_page = false;    // sent to the page even if nothing changed
        bool same_items = false;     // ok with the list of the last answer; `items` empty
        std::string origin;          // the stored origin polled
        nlohmann::ordered_json meta; // the enrollment record, for the toast's payload
    };
    struct Applied; // what the main thread has applied; main thread only

    // A good answer: its list, none when it is the last answer's.
    struct Answer {
        std::optional<nlohmann::ordered_json> items;
        std::optional<std::string> server_time;
    };
    // The last answer decoded, on the watcher's thread.
    struct LastAnswer {
        std::uint64_t generation = 0;
        std::string origin;
        std::string body;
        std::optional<JsonSpan> time; // of `server_time` in `body`
        std::optional<std::string> server_time;
    };

    void run(const std::stop_token& stop);
    // Opens a stream try with the stored origin and token; false when there
    // is no session to try with.
    bool connect_stream(std::chrono::steady_clock::time_point now);
    std::expected<Answer, PendingFetchError> fetch_answer(std::string_view origin,
                                                          std::uint64_t generation);
    // Starts a new generation: what was shown goes and the page hears
    // `state`; with `poll` the thread polls at once.
    void begin_account(WatchState state, bool poll);
    void post(Result result);
    void apply(Result result); // main thread
    void apply_toast(const std::vector<const nlohmann::ordered_json*>& fresh,
                     const std::set<std::string>& ids); // main thread
    nlohmann::ordered_json toast_payload(const nlohmann::ordered_json& item,
                                         std::size_t extra_count);
    void empty_everything(); // main thread; the toast only when it shows a listed request
    std::optional<std::string> toast_request(); // the request the toast holds

    Parts parts_;
    clock::Clock wall_;

    // Thread side, under mutex_.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool poked_ = false;
    bool live_poked_ = false;  // the stream reported something: look at what is due
    bool online_ = false;      // the last poll was answered: the stream may be tried
    bool answer_page_ = false; // the next poll to start is sent to the page
    std::uint64_t generation_ = 1;
    unsigned failures_ = 0;
    bool has_items_ = false;
    std::function<std::string(const nlohmann::ordered_json&)> method_probe_;
    std::function<void(const nlohmann::ordered_json&)> items_observer_; // main thread only
    std::function<bool()> locked_;
    // Verdicts whose answer was lost: request id to decision word.
    std::map<std::string, std::string, std::less<>> lost_verdicts_;
    WatchStatus last_status_; // as last applied
    std::uint64_t jitter_seed_ = 0x9e3779b97f4a7c15ULL;

    std::optional<LastAnswer> last_answer_; // the polling thread's only

    // After the members its wake-up touches, so it goes (and joins its
    // reader) before them.
    std::unique_ptr<LiveStream> live_;

    std::unique_ptr<Applied> applied_;
    // Checked by queued main-thread tasks: false once the watcher is gone.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::jthread thread_;
};

} // namespace kestrovan::app
