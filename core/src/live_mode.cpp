/*
 * Decides when a live stream should be opened or given up, when polling takes its place, and when
 * the full list must be fetched. The caller passes the time into every method that needs it,
 * reports events through connecting, received, ended and fetched, and acts on the flags that due
 * returns. next_wake gives the time at which due should be asked again. Attempt numbers tie
 * reports to the current connection, so a late report from an older one is dropped.
 */
#include "kestrovan/live_mode.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace kestrovan::live {

Machine::Machine(Time now, std::function<double()> jitter)
    : jitter_(std::move(jitter)), next_try_(now) {}

std::uint64_t Machine::connecting(Time now) {
    ++attempt_;
    attempt_open_ = true;
    got_byte_ = false;
    attempt_start_ = now;
    return attempt_;
}

void Machine::received(std::uint64_t attempt, Time now, bool event) {
    if (attempt != attempt_ || !attempt_open_)
        return;
    if (!got_byte_) {
        got_byte_ = true;
        mode_ = Mode::Stream;
        // Whatever changed while nobody listened is only in the list.
        fetch_at_ = now;
    }
    last_byte_ = now;
    if (event)
        fetch_at_ = now;
}

void Machine::ended(std::uint64_t attempt, Time now, End how) {
    if (attempt != attempt_ || !attempt_open_)
        return;
    attempt_open_ = false;
    if (how == End::NotOffered) {
        // Polling as before; the broker may learn the stream later.
        mode_ = Mode::Polling;
        // Not counted as a failure: neither the failure window nor the backoff step changes here.
        next_try_ = now + kStreamRetry;
        return;
    }
    if (how == End::Closed && got_byte_ && now - attempt_start_ >= kHealthy) {
        // A recycled stream: reconnect at once, still live.
        backoff_step_ = 0;
        demoted_ = false;
        next_try_ = now;
        return;
    }
    fail(now);
}

void Machine::fail(Time now) {
    attempt_open_ = false;
    // Leaving the stream: fetch at once, since what the lost stream would have
    // announced is only in the list, then poll.
    fetch_at_ = mode_ == Mode::Stream ? std::optional{now} : std::nullopt;
    // Must follow the choice of fetch_at_, which still needs the old mode.
    mode_ = Mode::Polling;
    failures_.push_back(now);
    while (!failures_.empty() && now - failures_.front() > kFailureWindow)
        failures_.pop_front();
    // While demoted, one more failure is enough to wait kStreamRetry again. Otherwise it takes
    // kFailureLimit failures within kFailureWindow.
    if (demoted_ || std::cmp_greater_equal(failures_.size(), kFailureLimit)) {
        demoted_ = true;
        failures_.clear();
        next_try_ = now + kStreamRetry;
        return;
    }
    // The delay doubles per step: step 0 gives kBackoffFirst, step 3 eight times that, up to
    // kBackoffLast. Capping the shift at 16 keeps it valid however many failures follow.
    const milliseconds full = std::min<milliseconds>(
        kBackoffLast, kBackoffFirst * (std::int64_t{1} << std::min(backoff_step_, 16)));
    ++backoff_step_;
    // The factor lies between 0.5 and 1, so a jitter of 0.5 waits three quarters of the full
    // delay.
    const double factor = 0.5 + 0.5 * std::clamp(jitter_(), 0.0, 1.0);
    next_try_ = now + std::chrono::duration_cast<milliseconds>(full * factor);
}

void Machine::fetched(Time now) {
    fetch_at_ = mode_ == Mode::Stream ? std::optional{now + kFullFetch} : std::nullopt;
}

// Changes state as well as reporting it: a silent attempt is failed here, and if that loses a
// stream, the same call also asks for a fetch.
Due Machine::due(Time now) {
    Due d;
    if (attempt_open_) {
        const bool silent =
            got_byte_ ? now - last_byte_ >= kSilence : now - attempt_start_ >= kFirstByte;
        if (silent) {
            d.abort = true;
            fail(now);
        } else if (got_byte_ && demoted_ && now - attempt_start_ >= kHealthy) {
            // Open long enough to trust again.
            demoted_ = false;
            backoff_step_ = 0;
        }
    }
    if (!attempt_open_ && now >= next_try_)
        d.connect = true;
    if (fetch_at_ && now >= *fetch_at_)
        d.fetch = true;
    return d;
}

void Machine::restart(Time now) {
    mode_ = Mode::Polling;
    attempt_open_ = false;
    got_byte_ = false;
    // attempt_ is not reset, so a report from before the restart cannot match a later attempt.
    next_try_ = now;
    fetch_at_.reset();
    failures_.clear();
    backoff_step_ = 0;
    demoted_ = false;
}

// Mirrors the deadlines tested in due; a new deadline there needs its counterpart here, or the
// caller sleeps past it.
Time Machine::next_wake() const {
    Time wake = Time::max();
    if (attempt_open_) {
        wake = got_byte_ ? last_byte_ + kSilence : attempt_start_ + kFirstByte;
        if (got_byte_ && demoted_)
            wake = std::min(wake, attempt_start_ + kHealthy);
    } else {
        wake = next_try_;
    }
    if (fetch_at_)
        wake = std::min(wake, *fetch_at_);
    return wake;
}

} // namespace kestrovan::live
