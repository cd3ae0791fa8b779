/*
 * Drives the live-mode state machine with made-up times and checks when it asks for a connect, an
 * abort or a fetch, and which mode it is in. The tests wait for no real clock or socket: they
 * report what happened through connecting, received, fetched, ended and restart, then ask due what
 * is to be done at a chosen moment. The id that connecting returns ties later reports to their
 * try. Jitter is a fixed number, so back-off lengths can be checked to the millisecond.
 */
#include "kestrovan/live_mode.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kestrovan::live;
using namespace std::chrono_literals;

namespace {

const Time kT0 = Time{} + 1000h;
Time at(milliseconds ms) {
    return kT0 + ms;
}

struct Expect {
    bool connect, abort, fetch;
    Mode mode;
};

void check(Machine& m, milliseconds when, Expect e, const std::string& what) {
    // due must run before mode is read, because due itself can end a try: at a missed deadline it
    // returns abort and leaves the machine in Polling.
    const Due d = m.due(at(when));
    EXPECT_EQ(d.connect, e.connect) << what;
    EXPECT_EQ(d.abort, e.abort) << what;
    EXPECT_EQ(d.fetch, e.fetch) << what;
    EXPECT_EQ(m.mode(), e.mode) << what;
}

// A machine whose stream opened at t0 + 100 ms and whose first fetch was made.
Machine open_stream(double jitter = 0.0) {
    // Captured by copy, so the number does not depend on this function's parameter once the
    // machine has been returned.
    Machine m(kT0, [jitter] { return jitter; });
    const auto a = m.connecting(kT0);
    m.received(a, at(100ms), false);
    m.fetched(at(150ms));
    return m;
}

TEST(LiveMode, StreamOpensFetchesOnEventsAndEveryFiveMinutes) {
    Machine m(kT0, [] { return 0.0; });
    check(m, 0ms, {true, false, false, Mode::Polling}, "first try due at once");
    const auto a = m.connecting(kT0);
    check(m, 4999ms, {false, false, false, Mode::Polling}, "connecting, no byte yet");
    m.received(a, at(200ms), false);
    check(m, 200ms, {false, false, true, Mode::Stream}, "first byte: live, full fetch");
    m.fetched(at(300ms));
    check(m, 300ms, {false, false, false, Mode::Stream}, "fetched");
    // The silence deadline counts from the last byte at 200 ms; the fetch reported at 300 ms does
    // not move it.
    EXPECT_EQ(m.next_wake(), at(200ms) + kSilence);
    m.received(a, at(10s), true);
    check(m, 10s, {false, false, true, Mode::Stream}, "event: fetch");
    m.fetched(at(10s));
    // Keepalive comments every 15 s keep it open; the full fetch comes round.
    for (auto t = 25s; t < 310s; t += 15s) {
        m.received(a, at(t), false);
        check(m, t, {false, false, t >= 310s, Mode::Stream},
              "keepalive at " + std::to_string(t.count()));
    }
    // The last fetch at 10 s plus 300 s gives 310 s. The last keepalive came at 295 s, so the
    // stream has been quiet for 15 s and stays open.
    check(m, 310s, {false, false, true, Mode::Stream}, "five minutes after the last fetch");
}

TEST(LiveMode, DeadlinesFailTheTry) {
    const struct {
        std::string what;
        milliseconds last_byte; // negative: none
        // quiet_until lies 1 ms before fails_at. A last byte at 1 s plus 35 s of allowed silence
        // gives 36000 ms.
        milliseconds quiet_until, fails_at;
        bool fetch; // fetch on leaving the stream
    } cases[] = {
        {"no first byte: a buffering proxy", -1ms, 4999ms, 5000ms, false},
        {"silence on an open stream", 1s, 35999ms, 36000ms, true},
    };
    for (const auto& c : cases) {
        Machine m(kT0, [] { return 0.0; });
        const auto a = m.connecting(kT0);
        if (c.last_byte >= 0ms) {
            m.received(a, at(c.last_byte), false);
            // Settles the fetch that opening the stream asked for, so a fetch seen at the deadline
            // can come only from leaving the stream.
            m.fetched(at(c.last_byte));
        }
        const Mode before = c.last_byte >= 0ms ? Mode::Stream : Mode::Polling;
        check(m, c.quiet_until, {false, false, false, before}, c.what + ": before the deadline");
        // A caller that sleeps until next_wake must wake exactly at the deadline, or the abort
        // would come late.
        EXPECT_EQ(m.next_wake(), at(c.fails_at)) << c.what;
        check(m, c.fails_at, {false, true, c.fetch, Mode::Polling}, c.what + ": at the deadline");
        // The aborted try's own end, reported late, changes nothing.
        m.ended(a, at(c.fails_at + 10ms), End::Failed);
        // Back-off of the first failure: 1 s scaled by 0.5 with no jitter.
        check(m, c.fails_at + 499ms, {false, false, c.fetch, Mode::Polling},
              c.what + ": backing off");
        // The fetch flag is still set here because no fetched call has answered it; asking due
        // again does not clear it.
        check(m, c.fails_at + 500ms, {true, false, c.fetch, Mode::Polling}, c.what + ": reconnect");
    }
}

TEST(LiveMode, HowATryEnds) {
    const struct {
        std::string what;
        bool opened;
        milliseconds ends_at;
        End how;
        milliseconds next_try; // after the end
        Mode mode;
    } cases[] = {
        {"recycled after a healthy life", true, 300s, End::Closed, 0ms, Mode::Stream},
        {"closed soon after opening", true, 2s, End::Closed, 500ms, Mode::Polling},
        {"connection error", false, 1s, End::Failed, 500ms, Mode::Polling},
        {"broker without a stream", false, 50ms, End::NotOffered, kStreamRetry, Mode::Polling},
    };
    for (const auto& c : cases) {
        Machine m(kT0, [] { return 0.0; });
        const auto a = m.connecting(kT0);
        if (c.opened) {
            // Gaps of 15 s stay below the silence limit. A life of 300 s gets bytes at 0.1, 15.1
            // and so on up to 285.1 s; one of 2 s gets a single byte at 0.1 s.
            for (auto t = 100ms; t < c.ends_at; t += 15s)
                m.received(a, at(t), false);
        }
        m.ended(a, at(c.ends_at), c.how);
        // Read before due is called: a healthy stream that was recycled stays in Stream although
        // no try is running.
        EXPECT_EQ(m.mode(), c.mode) << c.what;
        EXPECT_FALSE(m.trying()) << c.what;
        // With no wait, 1 ms earlier would lie before the end of the try itself.
        if (c.next_try > 0ms) {
            EXPECT_FALSE(m.due(at(c.ends_at + c.next_try - 1ms)).connect) << c.what;
        }
        EXPECT_TRUE(m.due(at(c.ends_at + c.next_try)).connect) << c.what;
    }
}

TEST(LiveMode, ThreeFailuresInFiveMinutesPollForFifteen) {
    Machine m(kT0, [] { return 0.999; });
    auto t = 0ms;
    std::vector<milliseconds> waits;
    for (int i = 0; i < 3; ++i) {
        const auto a = m.connecting(at(t));
        m.ended(a, at(t + 100ms), End::Failed);
        t += 100ms;
        auto wait = 0ms;
        // Walks forward 1 ms at a time to find the first moment a connect is due, counted from the
        // end of the failed try.
        while (!m.due(at(t + wait)).connect)
            wait += 1ms;
        waits.push_back(wait);
        t += wait;
    }
    // Back-off with jitter near 1: about 1 s, then 2 s; the third failure gives up.
    EXPECT_NEAR(waits[0].count(), 1000, 1);
    EXPECT_NEAR(waits[1].count(), 2000, 1);
    EXPECT_EQ(waits[2], kStreamRetry);
    // A retry that fails again waits fifteen minutes again.
    auto a = m.connecting(at(t));
    // due ends this try by itself, so the next wait runs from t + kFirstByte without a call to
    // ended.
    EXPECT_TRUE(m.due(at(t + kFirstByte)).abort);
    EXPECT_FALSE(m.due(at(t + kFirstByte + kStreamRetry - 1ms)).connect);
    t += kFirstByte + kStreamRetry;
    EXPECT_TRUE(m.due(at(t)).connect);
    // One that stays open for a minute earns the short back-off back.
    a = m.connecting(at(t));
    for (auto s = 100ms; s <= 61s; s += 15s)
        m.received(a, at(t + s), false);
    (void)m.due(at(t + 61s));
    m.ended(a, at(t + 62s), End::Failed);
    // Jitter of 0.999 keeps a first back-off just under 1 s, so 1000 ms is enough. Had the old
    // failures still counted, the wait would be fifteen minutes.
    EXPECT_TRUE(m.due(at(t + 62s + 1000ms)).connect);
}

TEST(LiveMode, ReportsOfAnEarlierTryAreIgnored) {
    Machine m = open_stream();
    // open_stream does not hand out its id, so the test relies on the first try being number 1.
    const auto old = 1u;
    EXPECT_TRUE(m.due(at(100ms) + kSilence).abort);
    // One second is past the 500 ms back-off that a first failure gets with zero jitter.
    const auto fresh = m.connecting(at(100ms) + kSilence + 1s);
    ASSERT_NE(fresh, old);
    m.received(old, at(100ms) + kSilence + 1100ms, true);
    m.ended(old, at(100ms) + kSilence + 1200ms, End::Failed);
    EXPECT_TRUE(m.trying());
    EXPECT_EQ(m.mode(), Mode::Polling);
    m.received(fresh, at(100ms) + kSilence + 1300ms, false);
    EXPECT_EQ(m.mode(), Mode::Stream);
    // A restart gives the open try up: its reports no longer count, and a new
    // try is due at once whatever the back-off said.
    const auto later = at(100ms) + kSilence + 2s;
    m.restart(later);
    EXPECT_FALSE(m.trying());
    EXPECT_EQ(m.mode(), Mode::Polling);
    m.received(fresh, later + 1ms, true);
    m.ended(fresh, later + 2ms, End::Failed);
    const Due d = m.due(later + 3ms);
    EXPECT_TRUE(d.connect);
    // A fetch was still owed from leaving the first stream and opening the second. Restart drops
    // it, and the late event does not bring it back.
    EXPECT_FALSE(d.fetch);
    EXPECT_EQ(m.mode(), Mode::Polling);
}

} // namespace
