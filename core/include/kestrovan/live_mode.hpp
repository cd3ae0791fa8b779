#pragma once
// When to listen and when to poll: the pending watcher's choice between the
// broker's event stream and the scheduled poll, as a state machine without
// threads or I/O. The caller tells it what happened and when (a stream try
// began, bytes arrived, the stream ended) and asks it what is due; time and
// jitter come in from outside, so tests drive it through every transition.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace kestrovan::live {

using Time = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// No byte this long after connecting: a proxy buffers the stream.
inline constexpr milliseconds kFirstByte{5'000};
// No byte this long on an open stream (the broker comments every 15 s): dead.
inline constexpr milliseconds kSilence{35'000};
// This many failures within kFailureWindow give up on the stream for kStreamRetry.
inline constexpr int kFailureLimit = 3;
inline constexpr milliseconds kFailureWindow{5 * 60'000};
inline constexpr milliseconds kStreamRetry{15 * 60'000};
// Events can be lost, so the list is fetched this often on the stream too.
inline constexpr milliseconds kFullFetch{5 * 60'000};
// Reconnect back-off: doubles from the first to the last, then scaled by a
// jitter factor from 0.5 to 1 so that devices cut off together do not return
// together.
inline constexpr milliseconds kBackoffFirst{1'000};
inline constexpr milliseconds kBackoffLast{60'000};
// A stream that lived this long before it ended was a healthy one that the
// broker recycled; ending sooner counts as a failure.
inline constexpr milliseconds kHealthy{60'000};

enum class Mode { Stream, Polling };

// How a stream try ended.
enum class End {
    Closed,     // the broker ended the body (or the connection closed cleanly)
    Failed,     // a connection error, a refusal, a broken body
    NotOffered, // the broker answered the list (JSON), 404 or 406: it has no stream
};

// What the caller should do now; several may hold at once.
struct Due {
    bool connect = false; // start a stream try (then call `connecting`)
    bool abort = false;   // end the open try: it missed its deadline
    bool fetch = false;   // fetch the list now (then call `fetched`)
};

class Machine {
public:
    // `jitter` returns a factor in [0, 1); the first try is due at once.
    Machine(Time now, std::function<double()> jitter);

    // Stream mode once a try has received its first byte; polling otherwise
    // (before the first byte, after a failure, or without a stream).
    Mode mode() const { return mode_; }
    // Whether a stream try is under way (connecting or open).
    bool trying() const { return attempt_open_; }

    // A stream try begins; returns its number, which later reports name.
    std::uint64_t connecting(Time now);
    // Bytes of try `attempt` arrived; `event` when they completed an event.
    void received(std::uint64_t attempt, Time now, bool event);
    // Try `attempt` ended. Reports of a try already given up are ignored.
    void ended(std::uint64_t attempt, Time now, End how);
    // The list was fetched (whatever the answer).
    void fetched(Time now);

    // What is due at `now`. A missed deadline is taken as the try's failure
    // here, so the caller aborts the try and need not report its end.
    Due due(Time now);
    // The next moment something falls due; the caller sleeps until then.
    Time next_wake() const;
    // Starts afresh (a new account, the network back): the open try is given
    // up, failures are forgotten, and a new try is due at once. Try numbers
    // keep counting, so the old try's reports are ignored.
    void restart(Time now);

private:
    void fail(Time now);

    std::function<double()> jitter_;
    Mode mode_ = Mode::Polling;
    std::uint64_t attempt_ = 0;
    bool attempt_open_ = false;
    bool got_byte_ = false;
    Time attempt_start_;
    Time last_byte_;
    Time next_try_;
    std::optional<Time> fetch_at_;
    std::deque<Time> failures_;
    int backoff_step_ = 0;
    bool demoted_ = false; // too many failures: tries only every kStreamRetry
};

} // namespace kestrovan::live
