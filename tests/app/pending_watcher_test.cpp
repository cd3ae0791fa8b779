// The pending watcher: its schedule and states as tables, then single polls
// against the fake broker with the main-thread tasks run by hand, checking
// what the tray, the toast, the notifications and the page receive.
#include "event_table.hpp"
#include "fakes.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "pending_watcher.hpp"
#include "state.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace kestrovan::app {
namespace {

using namespace std::chrono_literals;
using http::DesktopClientError;
using nlohmann::ordered_json;

// Carries a port on purpose: the banner texts below must name the broker as "broker.test:8443",
// without the scheme. The fixture stores the same text in the session, so the origin in toast
// payloads is compared with it too.
constexpr std::string_view kOrigin = "https://broker.test:8443";

// While offline the delay starts at 2.5 s, doubles with each failure in a row and stops at 30 s.
// The fifth failure would give 40 s and is held to 30 s. Jitter then moves the result by at most a
// tenth.
TEST(PendingSchedule, DelayFollowsStateListAndFailures) {
    struct Case {
        WatchState state;
        bool has_items;
        unsigned failures;
        double jitter;
        std::chrono::milliseconds want;
    };
    // Jitter is applied after the cap, so a capped 30 s can still become 33 s or 27 s. A jitter of
    // 7 counts as 1, which turns 2500 ms into 2750 ms. A revoked session waits a fixed minute even
    // with nine failures and a list, and the maximum duration for a signed-out one means that no
    // next poll is due.
    const Case cases[] = {
        {WatchState::Online, true, 0, 0, 2500ms},
        {WatchState::Online, false, 0, 1, 8000ms}, // no jitter on the steady schedule
        {WatchState::Offline, false, 1, 0, 2500ms},
        {WatchState::Offline, true, 2, 0, 5000ms}, // the list does not speed up a back-off
        {WatchState::Offline, false, 3, 0, 10'000ms},
        {WatchState::Offline, false, 4, 0, 20'000ms},
        {WatchState::Offline, false, 5, 0, 30'000ms},
        {WatchState::Offline, false, 40, 0, 30'000ms},
        {WatchState::Offline, false, 5, 1, 33'000ms},
        {WatchState::Offline, false, 5, -1, 27'000ms},
        {WatchState::Offline, false, 1, 7, 2750ms}, // jitter beyond the range is clamped
        {WatchState::Error, false, 2, 0, 5000ms},
        {WatchState::Revoked, true, 9, 0, 60'000ms},
        {WatchState::SignedOut, false, 0, 0, std::chrono::milliseconds::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_poll_delay(c.state, c.has_items, c.failures, c.jitter), c.want)
            << static_cast<int>(c.state) << " failures " << c.failures << " jitter " << c.jitter;
    }
}

// The kind of failure picks the state, and the failure count picks only the retry time in the
// text. A refused token or a missing enrollment becomes Revoked on the first failure and names no
// retry time.
TEST(PendingSchedule, FailureBecomesStateWithBannerText) {
    // Long enough to exceed the limit on the detail text and full of markup, so one case checks
    // both the cut and that an error page stays out of the banner.
    const std::string html = "<html><body>" + std::string(5000, 'x') + "</body></html>";
    struct Case {
        const char* name;
        PendingFetchError error;
        unsigned failures;
        WatchState state;
        std::string message;
    };
    // The seconds in the banner are the back-off step without jitter: failure 1 gives 2.5 s,
    // failure 2 gives 5 s, failure 3 gives 10 s and failure 9 the capped 30 s. The text therefore
    // stays equal between polls at the same step, which the page events rely on further down.
    const Case cases[] = {
        {"refused",
         {PendingFetchError::Kind::Broker, "http transport: Couldn't connect",
          DesktopClientError::transport_failure("Couldn't connect")},
         1,
         WatchState::Offline,
         "Can't reach broker.test:8443. Retrying in 2.5 s."},
        {"time-out, third in a row",
         {PendingFetchError::Kind::Broker, "http transport: Operation timed out",
          DesktopClientError::transport_failure("Operation timed out")},
         3,
         WatchState::Offline,
         "Can't reach broker.test:8443. Retrying in 10 s."},
        {"proxy error page",
         {PendingFetchError::Kind::Broker, "http 502: " + html,
          DesktopClientError::http(502, html)},
         9,
         WatchState::Offline,
         "broker.test:8443 answered with an error (HTTP 502). Retrying in 30 s."},
        {"unreadable answer",
         {PendingFetchError::Kind::Broker, "decode: x", DesktopClientError::decode("x")},
         2,
         WatchState::Offline,
         "broker.test:8443 sent an answer this app cannot read. Retrying in 5 s."},
        {"token refused",
         {PendingFetchError::Kind::Broker, "unauthorized", DesktopClientError::unauthorized()},
         1,
         WatchState::Revoked,
         "This computer's session was revoked or has expired."},
        {"enrollment gone",
         {PendingFetchError::Kind::Broker, "login enrollment required",
          DesktopClientError::login_enrollment_required()},
         1,
         WatchState::Revoked,
         "This computer's session was revoked or has expired."},
        {"keychain",
         {PendingFetchError::Kind::Store, "keychain get x: locked", std::nullopt},
         1,
         WatchState::Error,
         "The keychain could not be read. Retrying in 2.5 s."},
        {"no session",
         {PendingFetchError::Kind::NoSession, "", std::nullopt},
         1,
         WatchState::SignedOut,
         ""},
    };
    for (const auto& c : cases) {
        auto s = failure_status(c.error, kOrigin, c.failures);
        EXPECT_EQ(s.state, c.state) << c.name;
        EXPECT_EQ(s.message, c.message) << c.name;
        // The raw text stays behind "Details", cut to a readable length.
        EXPECT_LE(s.detail.size(), 410u) << c.name;
        // The banner is built from the host and the status code alone; a '<' here would mean that
        // text from the answer's body had leaked into it.
        EXPECT_EQ(s.message.find('<'), std::string::npos) << c.name;
    }
}

// The host keeps its port but loses surrounding spaces, the scheme, the path and any user and
// password, so credentials written into an origin do not show up in a banner.
TEST(PendingSchedule, HostOfOrigin) {
    EXPECT_EQ(origin_host("https://b.example"), "b.example");
    EXPECT_EQ(origin_host(" http://127.0.0.1:9090/ "), "127.0.0.1:9090");
    EXPECT_EQ(origin_host("https://user:pw@b.example/x"), "b.example");
    EXPECT_EQ(origin_host(""), "the broker");
}

TEST(PendingSchedule, ServerOffset) {
    // This is 2023-11-14T22:13:20Z, the time the cases are written around, so each wanted value
    // can be read off as the difference between the text and that second.
    const auto local = clock::TimePoint(std::chrono::seconds(1'700'000'000));
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    // The offset is the server's time minus the local one, in milliseconds. Fractions are read by
    // place, so ".5" is 500 ms, and digits past the third are dropped, so ".1239" is 123. The
    // reader wants the "T", the final "Z" and a date that exists; a numeric zone or a dot without
    // digits gives no offset.
    const Case cases[] = {
        {"2023-11-14T22:13:20Z", 0},
        {"2023-11-14T22:13:20.250Z", 250},
        {"2023-11-14T22:11:20.000Z", -120'000}, // this computer two minutes ahead
        {"2023-11-14T22:13:21.5Z", 1500},
        {"2023-11-14T22:13:20.1239Z", 123},
        {"2023-11-14 22:13:20Z", std::nullopt},
        {"2023-11-14T22:13:20", std::nullopt},
        {"2023-11-14T22:13:20+01:00", std::nullopt},
        {"2023-02-30T00:00:00Z", std::nullopt},
        {"2023-11-14T22:13:20.Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_offset_ms(c.text, local), c.want) << c.text;
    }
}

// The limit is 14 characters: an id of exactly 14 stays whole, while one of 15 keeps its first 14
// and gains an ellipsis, written here as its three UTF-8 bytes.
TEST(PendingSchedule, ShortRequestId) {
    EXPECT_EQ(short_request_id("req-1"), "req-1");
    EXPECT_EQ(short_request_id("12345678901234"), "12345678901234");
    EXPECT_EQ(short_request_id("123456789012345"), "12345678901234\xE2\x80\xA6");
}

// The scan must follow strings and nesting, since a plain search for the name would stop at a
// member inside a request, at escaped quotes within a note, or at a string value that happens to
// equal the name.
TEST(PendingSchedule, TopLevelScalarFindsOnlyTheOuterMember) {
    struct Case {
        const char* text;
        std::optional<std::string_view> want; // the value's text
    };
    // The span covers the raw JSON text, so strings come back with their quotes and null as the
    // bare word. An object as the value, a string that does not end and an outer array all give
    // nothing.
    const Case cases[] = {
        {R"({"server_time":"2026-01-01T00:00:00Z","items":[]})", R"("2026-01-01T00:00:00Z")"},
        {R"({"items":[], "server_time" : null })", "null"},
        {R"({"items":[{"server_time":"inner"}],"server_time":"outer"})", R"("outer")"},
        {R"({"items":[{"x":{"server_time":"inner"}}]})", std::nullopt},
        {R"({"note":"\"server_time\":\"fake\"","server_time":"real"})", R"("real")"},
        {R"({"a":"server_time","server_time":"t"})", R"("t")"},
        {R"({"server_time":{"at":"t"}})", std::nullopt},
        {R"({"server_time":"no end)", std::nullopt},
        {R"([{"server_time":"t"}])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string_view text(c.text);
        auto span = top_level_scalar(text, "server_time");
        // Both sides must agree on presence before the text is compared, because the wanted value
        // is dereferenced below as soon as a span was found.
        ASSERT_EQ(span.has_value(), c.want.has_value()) << c.text;
        if (span) {
            EXPECT_EQ(text.substr(span->begin, span->end - span->begin), *c.want) << c.text;
        }
    }
}

// One application with an enrolled session; polls run on the test's thread.
struct Watcher : ::testing::Test {
    testing::AppFixture f;
    // Refers into the application owned by the fixture above. Members are initialised in the order
    // they are declared, so this must stay below it.
    PendingWatcher& w = f.app->state().watcher;
    // Read through the probe installed in the constructor, so a test changes it between two polls
    // and the next poll sees the new value.
    bool locked = false;

    // The session must be in the keychain before the first poll; without one a poll reports
    // signed-out and sends no request. The device id and host instance sit in a JSON text inside
    // the pack, and the null profile id there reaches the toast as an empty text.
    Watcher() {
        SessionPack pack;
        pack.device_token = "dev-token";
        pack.origin = std::string(kOrigin);
        pack.device_meta = R"({"device_id":"dev-1","host_instance":"h-1","profile_id":null})";
        f.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
        f.shell.windows.insert("main");
        w.set_locked_probe([this] { return locked; });
    }

    // The id is pasted in without escaping, so it must hold no quotes or backslashes. Everything
    // else is the same for each request, which makes the id the only thing that tells two items
    // apart.
    static std::string item(std::string_view id) {
        return R"({"request_id":")" + std::string(id) +
               R"(","payload_hash":"h","payload":{"nonce":"n","plugin":"files","action":"write"}})";
    }
    // The answer stays in place for later polls until it is replaced, so polling again without
    // calling this repeats the same list. The server time is null here; tests about the clock
    // offset build their own answers.
    void queue(std::vector<std::string> ids) {
        std::string body = R"({"server_time":null,"items":[)";
        for (std::size_t i = 0; i < ids.size(); ++i)
            body += (i ? "," : "") + item(ids[i]);
        f.transports.on("GET", "/v1/app/pending", 200, body + "]}");
    }
    // Like a queued list, the failure is repeated on each poll until another answer is set.
    void fail(DesktopClientError e) { f.transports.fail("GET", "/v1/app/pending", std::move(e)); }
    // The poll leaves its changes to the toast, the tray and the page as main-thread tasks.
    // Draining them before returning lets the assertions see the finished result; without it they
    // would look at the state before the poll.
    std::chrono::milliseconds poll() {
        auto delay = w.poll_once();
        f.shell.drain_main();
        return delay;
    }
    // Copies the payloads of the whole test so far, oldest first. Tests use either a fixed index
    // or the growth in size since an earlier call, so an extra poll added early in a test shifts
    // both.
    std::vector<ordered_json> page_events() {
        std::vector<ordered_json> out;
        for (const auto& e : f.shell.events)
            if (e.event == event::kPendingChanged.name)
                out.push_back(e.payload);
        return out;
    }
    std::vector<ordered_json> toast_payloads() {
        std::vector<ordered_json> out;
        for (const auto& e : f.shell.events)
            if (e.event == "approval-toast-payload")
                out.push_back(e.payload);
        return out;
    }
    // Tells what the toast holds now, whereas the payload list above is a history that keeps
    // entries after the toast was closed. Anything but an object means that the toast holds no
    // request.
    std::optional<std::string> toast_request() {
        auto held = f.app->state().toast.get().value();
        if (!held.is_object())
            return std::nullopt;
        return held["item"]["request_id"].get<std::string>();
    }
};

// The first answer sets the baseline: requests already waiting at start are shown to the page but
// raise neither a toast nor a notification. Only ids missing from that baseline are announced
// afterwards.
TEST_F(Watcher, FirstAnswerOnlyRecordsLaterRequestRaisesToastAndNotice) {
    queue({"old-1", "old-2"});
    EXPECT_EQ(poll(), 2500ms);
    EXPECT_EQ(toast_request(), std::nullopt);
    EXPECT_TRUE(f.shell.posted.empty());
    ASSERT_EQ(page_events().size(), 1u);
    EXPECT_EQ(page_events()[0]["items"].size(), 2u);
    EXPECT_EQ(page_events()[0]["status"]["state"], "online");

    queue({"old-1", "old-2", "new-1"});
    poll();
    EXPECT_EQ(toast_request(), "new-1");
    // Taken as a copy, since the helper returns a temporary vector and a reference to its last
    // element would dangle after this line.
    auto shown = toast_payloads().back();
    // The two older requests are still pending but were only recorded, so they do not count as
    // waiting behind the toast.
    EXPECT_EQ(shown["extraCount"], 0);
    EXPECT_EQ(shown["origin"], kOrigin);
    EXPECT_EQ(shown["deviceId"], "dev-1");
    EXPECT_EQ(shown["profileId"], "");
    // Named from the core's settings (their default here), never a method of
    // the toast's own before the page has said anything.
    EXPECT_EQ(shown["approvalMethod"], "confirm");
    EXPECT_EQ(f.shell.posted, std::vector<std::string>{"new-1"});
}

TEST_F(Watcher, UnchangedAnswerWakesNothing) {
    queue({"a"});
    poll();
    // Counted after the first poll, so what that one sent is left out and any growth comes from
    // the repeated answers.
    const auto events = f.shell.events.size();
    const auto tooltips = f.shell.tray->tooltips.size();
    // Requests still wait: the fast schedule holds.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(poll(), 2500ms);
    EXPECT_EQ(f.shell.events.size(), events);
    EXPECT_EQ(f.shell.tray->tooltips.size(), tooltips);
}

TEST_F(Watcher, AfterAVerdictOrTheRequestOfThePageThePageHearsTheAnswer) {
    // The page may list a request that came and went between two of the
    // watcher's polls (it fetched the list itself): the watcher's list did
    // not change, but the page must still learn that the queue is empty.
    queue({});
    poll();
    const auto quiet = page_events().size();
    poll();
    EXPECT_EQ(page_events().size(), quiet);
    // The braces give a result without an error, so this verdict counts as delivered. It still
    // marks the next poll as one the page must hear about, even though the list is the same.
    f.app->state().watcher.verdict_finished("r-1", "denied", {});
    poll();
    ASSERT_EQ(page_events().size(), quiet + 1);
    EXPECT_TRUE(page_events().back()["items"].empty());
    ASSERT_TRUE(f.call("pending_watch_now"));
    poll();
    // The command asks for one answer in the same way as the verdict did, which makes two events
    // over the quiet count.
    EXPECT_EQ(page_events().size(), quiet + 2);
    poll(); // the request was answered once
    EXPECT_EQ(page_events().size(), quiet + 2);
}

TEST_F(Watcher, TrayCountIsTheWholeQueue) {
    ASSERT_TRUE(f.app->state().tray.setup());
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back("r-" + std::to_string(i));
    // More requests than the tray menu lists, so the full count and the shortened menu can be told
    // apart.
    queue(ids);
    poll();
    auto& tray = f.app->state().tray;
    EXPECT_EQ(tray.pending_count(), 20u);
    const auto menu = tray.rebuild_menu();
    EXPECT_EQ(
        std::ranges::count_if(menu, [](const MenuItem& m) { return m.id.starts_with("pend-"); }),
        static_cast<std::ptrdiff_t>(kTrayMenuItems));
    // Redrawn at once, not at the next refresh period.
    EXPECT_EQ(f.shell.tray->tooltips.back(), tooltip_text(20));

    queue({"r-3"});
    poll();
    EXPECT_EQ(tray.pending_count(), 1u);
    EXPECT_EQ(tray.items_snapshot().size(), 1u);
    EXPECT_EQ(f.shell.tray->tooltips.back(), tooltip_text(1));
}

TEST_F(Watcher, ToastKeepsItsRequestNewerOnesWait) {
    // The empty first answer uses up the recording step, so that "a" counts as new in the next
    // one. Most tests below that need a toast open this way.
    queue({});
    poll();
    queue({"a"});
    poll();
    ASSERT_EQ(toast_request(), "a");

    queue({"a", "b", "c"});
    poll();
    EXPECT_EQ(toast_request(), "a");
    EXPECT_EQ(toast_payloads().back()["item"]["request_id"], "a");
    // Counts the waiting requests other than the one shown: "b" and "c" behind "a". The same toast
    // gets a fresh payload only because this number changed.
    EXPECT_EQ(toast_payloads().back()["extraCount"], 2);
    // Each new request is still announced.
    EXPECT_EQ(f.shell.posted, (std::vector<std::string>{"a", "b", "c"}));

    // "a" decided elsewhere: the toast moves on to the oldest waiting one.
    queue({"b", "c"});
    poll();
    EXPECT_EQ(toast_request(), "b");
    EXPECT_EQ(toast_payloads().back()["extraCount"], 1);

    // Everything gone: the toast goes with it.
    queue({});
    poll();
    EXPECT_EQ(toast_request(), std::nullopt);
    EXPECT_EQ(f.shell.window_ops.back(), "hide approval-toast");
    // The posted list is a log of everything announced, while this one holds the notices still up.
    // Notices of requests that left the queue must be withdrawn.
    EXPECT_TRUE(f.shell.notices.empty());
}

TEST_F(Watcher, ClosedToastGivesTheNextWaitingRequestItsTurn) {
    queue({});
    poll();
    queue({"a", "b"});
    poll();
    ASSERT_EQ(toast_request(), "a");
    // Nothing is polled here: hiding the toast queues the change to the next request, and the
    // drain below carries it out. The dismissed "a" is still pending but no longer counts as
    // waiting, so "b" shows an extra count of 0.
    f.call("approval_toast_hide");
    f.shell.drain_main();
    EXPECT_EQ(toast_request(), "b");
    EXPECT_EQ(toast_payloads().back()["extraCount"], 0);
}

TEST_F(Watcher, LockedSessionRaisesNoToastButStillCounts) {
    queue({});
    poll();
    locked = true;
    queue({"a"});
    poll();
    EXPECT_EQ(toast_request(), std::nullopt);
    EXPECT_EQ(f.shell.posted, std::vector<std::string>{"a"});
    EXPECT_EQ(f.app->state().tray.pending_count(), 1u);

    locked = false;
    // The answer is the same as in the poll before, yet the toast must now appear. Skipping all
    // work on an unchanged list would lose requests that arrived while the session was locked.
    poll();
    EXPECT_EQ(toast_request(), "a");
}

TEST_F(Watcher, OfflineBacksOffDrawsBannerPerStateAndRecovers) {
    ASSERT_TRUE(f.app->state().tray.setup());
    queue({"a"});
    poll();
    fail(DesktopClientError::transport_failure("Failed to connect after 0 ms"));
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 7; ++i)
        delays.push_back(poll());
    // The back-off steps without jitter. The watcher adds its own random jitter, so the checks
    // allow a tenth either way: 2250 to 2750 ms for the first step.
    const std::chrono::milliseconds steps[] = {2500ms, 5s, 10s, 20s, 30s, 30s, 30s};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        EXPECT_GE(delays[i], steps[i] * 9 / 10) << i;
        EXPECT_LE(delays[i], steps[i] * 11 / 10) << i;
    }
    auto events = page_events();
    // One page event per banner text: five steps, not seven failures.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[1]["status"]["state"], "offline");
    EXPECT_EQ(events[1]["status"]["message"], "Can't reach broker.test:8443. Retrying in 2.5 s.");
    EXPECT_EQ(events[1]["status"]["detail"], "http transport: Failed to connect after 0 ms");
    EXPECT_EQ(events[5]["status"]["retryInSeconds"], 30.0);
    // The list stays as it was while the broker is away.
    EXPECT_EQ(events[5]["items"].size(), 1u);
    EXPECT_EQ(w.status().state, WatchState::Offline);
    // The tray says so too, once, whatever the back-off step.
    const auto& tooltips = f.shell.tray->tooltips;
    EXPECT_EQ(tooltips.back(), "Kestrovan Desktop \xC2\xB7 can't reach broker.test:8443");
    // The tooltip names the host but no retry time, which is why five different banners lead to a
    // single redraw.
    EXPECT_EQ(std::ranges::count(tooltips, tooltips.back()), 1);

    queue({"a"});
    EXPECT_EQ(poll(), 2500ms);
    EXPECT_EQ(page_events().back()["status"]["state"], "online");
    EXPECT_TRUE(page_events().back()["status"]["message"].is_null());
    // The reference taken earlier follows the live list, so this reads the tooltip drawn after the
    // recovery.
    EXPECT_EQ(tooltips.back(), tooltip_text(1));
}

TEST_F(Watcher, RevokedSessionEmptiesEverythingAndPollsOnceAMinute) {
    ASSERT_TRUE(f.app->state().tray.setup());
    queue({});
    poll();
    queue({"a", "b"});
    poll();
    ASSERT_EQ(toast_request(), "a");
    ASSERT_FALSE(f.shell.notices.empty());

    f.transports.on("GET", "/v1/app/pending", 401, R"({"error":"revoked"})");
    // An exact match is possible because the jitter of the offline back-off is not applied to a
    // revoked session.
    EXPECT_EQ(poll(), 60s);
    EXPECT_EQ(toast_request(), std::nullopt);
    EXPECT_TRUE(f.shell.notices.empty());
    EXPECT_EQ(f.app->state().tray.pending_count(), 0u);
    EXPECT_TRUE(f.app->state().tray.items_snapshot().empty());
    auto last = page_events().back();
    EXPECT_TRUE(last["items"].empty());
    EXPECT_EQ(last["status"]["state"], "revoked");
    EXPECT_EQ(last["status"]["message"], "This computer's session was revoked or has expired.");
    EXPECT_EQ(f.shell.tray->tooltips.back(),
              "Kestrovan Desktop \xC2\xB7 session revoked or expired");
    EXPECT_EQ(poll(), 60s);
}

// When the connection breaks after a verdict was sent, nobody knows whether it was recorded. The
// watcher remembers such a verdict and speaks only once the request has left the list, which is
// the first sign that it may have counted.
TEST_F(Watcher, LostVerdictAnswerIsNamedOnceTheRequestLeaves) {
    queue({"request-0123456789abcdef"});
    poll();
    w.verdict_finished("request-0123456789abcdef", "approved",
                       std::unexpected(std::string(
                           "http transport: the request was sent and may have arrived, so it "
                           "was not sent again")));
    // A conflict is a definite answer from the broker, so nothing is uncertain about it and it
    // must add no sentence to the settled list.
    w.verdict_finished("other", "denied", std::unexpected(std::string("http 409: conflict")));
    poll(); // still pending: nothing to say yet
    EXPECT_TRUE(page_events().back()["settled"].empty());

    queue({});
    poll();
    // The id is cut to 14 characters: "request-" and the first six digits.
    EXPECT_EQ(page_events().back()["settled"],
              ordered_json::array({"The approval of request-012345\xE2\x80\xA6 may have been "
                                   "recorded: the request is no longer pending."}));
    const auto told = page_events().size();
    poll();
    EXPECT_EQ(page_events().size(), told); // said once
}

TEST_F(Watcher, SignOutEmptiesAndSwitchStartsRecordingAgain) {
    queue({});
    poll();
    queue({"a"});
    poll();
    ASSERT_EQ(toast_request(), "a");

    w.restart(); // another account: its queue is only recorded
    // The restart empties the toast and the tray through main-thread tasks too, so they must be
    // drained before the checks.
    f.shell.drain_main();
    EXPECT_EQ(toast_request(), std::nullopt);
    EXPECT_EQ(f.app->state().tray.pending_count(), 0u);
    queue({"a", "b"});
    poll();
    EXPECT_EQ(toast_request(), std::nullopt);
    // Nor a notification: "a" was announced for the account left, "b" never.
    EXPECT_EQ(f.shell.posted, std::vector<std::string>{"a"});
    EXPECT_TRUE(f.shell.notices.empty());
    queue({"a", "b", "c"});
    poll();
    EXPECT_EQ(f.shell.posted, (std::vector<std::string>{"a", "c"}));

    ASSERT_TRUE(f.call("clear_session"));
    f.shell.drain_main();
    EXPECT_EQ(page_events().back()["status"]["state"], "signed-out");
    EXPECT_TRUE(page_events().back()["items"].empty());
    EXPECT_EQ(poll(), std::chrono::milliseconds::max());
    // The four polls made while signed in. The poll after the sign-out must end before it reaches
    // the broker.
    EXPECT_EQ(f.transports.requests().size(), 4u);
}

TEST_F(Watcher, AnswerThatDiffersOnlyInItsTimeKeepsTheListAndMovesTheOffset) {
    ASSERT_TRUE(f.app->state().tray.setup());
    // Builds one request with a member named like the outer time inside its payload, placed before
    // the outer one, so the two can be changed apart from each other.
    const auto answer = [](std::string_view time, std::string_view inner) {
        return R"({"items":[{"request_id":"a","payload_hash":"h","payload":{"nonce":"n",)"
               R"("plugin":"files","action":"write","server_time":")" +
               std::string(inner) + R"("}}],"server_time":")" + std::string(time) + R"("})";
    };
    auto& pending = f.transports;
    pending.on("GET", "/v1/app/pending", 200, answer("2099-01-01T00:00:00.000Z", "x"));
    poll();
    const auto offset = page_events().back()["serverOffsetMs"].get<std::int64_t>();
    const auto tooltips = f.shell.tray->tooltips.size();

    // A new time alone: the page hears the new offset, the list stays.
    pending.on("GET", "/v1/app/pending", 200, answer("2099-01-01T00:00:10.000Z", "x"));
    poll();
    auto last = page_events().back();
    // The server's time moves on by 10 s while hardly any local time passes, so the offset grows
    // by about 10,000 ms. The tolerance covers the time between the two polls.
    EXPECT_NEAR(last["serverOffsetMs"].get<std::int64_t>() - offset, 10'000, 500);
    ASSERT_EQ(last["items"].size(), 1u);
    EXPECT_EQ(last["items"][0]["payload"]["server_time"], "x");
    EXPECT_EQ(f.shell.tray->tooltips.size(), tooltips);
    const auto events = page_events().size();
    // A shift of 400 ms is small enough to count as the same offset. Without such a margin,
    // ordinary delays on the network would send the page an event on each poll.
    pending.on("GET", "/v1/app/pending", 200, answer("2099-01-01T00:00:10.400Z", "x"));
    poll();
    EXPECT_EQ(page_events().size(), events);

    // A member of the same name inside a request is part of the list.
    pending.on("GET", "/v1/app/pending", 200, answer("2099-01-01T00:00:10.400Z", "y"));
    poll();
    ASSERT_EQ(page_events().size(), events + 1);
    EXPECT_EQ(page_events().back()["items"][0]["payload"]["server_time"], "y");

    // Emptied by a refused session, the same answer afterwards shows the list again.
    pending.on("GET", "/v1/app/pending", 401, R"({"error":"revoked"})");
    poll();
    ASSERT_TRUE(page_events().back()["items"].empty());
    // The same bytes as the last good answer. The revoked poll must also make the watcher forget
    // what it compares with, or this would pass as unchanged and the list would stay empty.
    pending.on("GET", "/v1/app/pending", 200, answer("2099-01-01T00:00:10.400Z", "y"));
    poll();
    EXPECT_EQ(page_events().back()["items"].size(), 1u);
    EXPECT_EQ(f.app->state().tray.pending_count(), 1u);
}

TEST_F(Watcher, ServerClockOffsetReachesThePageAndTheToast) {
    const auto answer = [](const std::string& items) {
        return R"({"server_time":"2099-01-01T00:00:00.000Z","items":[)" + items + "]}";
    };
    f.transports.on("GET", "/v1/app/pending", 200, answer(""));
    poll();
    const auto offset = page_events().back()["serverOffsetMs"].get<std::int64_t>();
    EXPECT_GT(offset, 0);
    f.transports.on("GET", "/v1/app/pending", 200, answer(item("a")));
    poll();
    ASSERT_EQ(toast_request(), "a");
    // The server's time is fixed while the local clock runs on, so the second poll gets a slightly
    // smaller offset than the first.
    EXPECT_NEAR(toast_payloads().back()["serverOffsetMs"].get<std::int64_t>(), offset, 1000);
}

// A toast the page raised by command is the page's: a poll empties or moves
// the toast only when it shows a request of the watcher's own list.
TEST_F(Watcher, ToastRaisedByCommandOutlivesPollsThatNeverListedIt) {
    const ordered_json by_hand = {
        {"item", ordered_json::parse(item("by-hand"))},
        {"extraCount", 0},
        {"origin", kOrigin},
        {"deviceId", "dev-1"},
        {"profileId", ""},
        {"hostInstance", "h-1"},
        {"approvalMethod", "simple"},
        {"quietMinutes", 0},
    };
    queue({});
    poll();
    ASSERT_TRUE(f.call("approval_toast_show", {{"payload", by_hand}}));
    queue({"a"});
    poll(); // "a" is announced and waits behind it
    EXPECT_EQ(toast_request(), "by-hand");
    // Showing a toast by command posts a notification as well, hence "by-hand" ahead of the
    // watcher's own "a".
    EXPECT_EQ(f.shell.posted, (std::vector<std::string>{"by-hand", "a"}));

    // Closed by the user: the listed request takes its place, and goes with
    // a refused session.
    ASSERT_TRUE(f.call("approval_toast_hide"));
    f.shell.drain_main();
    ASSERT_EQ(toast_request(), "a");
    f.transports.on("GET", "/v1/app/pending", 401, R"({"error":"revoked"})");
    poll();
    EXPECT_EQ(toast_request(), std::nullopt);

    // Signed out, a toast shown and a decision of another request reported:
    // the poll that follows leaves the toast alone.
    ASSERT_TRUE(f.call("clear_session"));
    // Runs the clean-up of the sign-out before the next toast is raised, so the check at the end
    // is about the later poll alone.
    f.shell.drain_main();
    ASSERT_TRUE(f.call("approval_toast_show", {{"payload", by_hand}}));
    ASSERT_TRUE(f.call("approval_toast_done", {{"requestId", "other"}, {"decision", "denied"}}));
    poll();
    ASSERT_EQ(page_events().back()["status"]["state"], "signed-out");
    EXPECT_EQ(toast_request(), "by-hand");
}

TEST_F(Watcher, OnTheStreamEachEventBringsAFetchOfTheList) {
    queue({});
    f.transports.offer_stream(200, "text/event-stream; charset=utf-8");
    const auto fetches = [&] {
        int n = 0;
        for (const auto& r : f.transports.requests())
            n += r.method == "GET" && r.url.ends_with("/v1/app/pending");
        return n;
    };
    // Waits on the main loop, as the app would, until `done` holds.
    const auto until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            f.shell.drain_main();
            std::this_thread::sleep_for(10ms);
        }
        f.shell.drain_main();
        return done();
    };
    w.start();
    ASSERT_TRUE(until([&] { return fetches() == 1 && f.transports.streams_opened() == 1; }));
    // The priming event: a full fetch, since nobody listened before.
    f.transports.send_stream("retry: 1000\nid: 1\nevent: pending\ndata: {\"count\":0}\n\n");
    ASSERT_TRUE(until([&] { return fetches() == 2; }));
    // Comments only keep the stream alive; an event brings the new request.
    f.transports.send_stream(": keepalive\n\n");
    // Must come before the event is sent, or the fetch that the event sets off could still read
    // the empty list.
    queue({"new-1"});
    f.transports.send_stream("id: 2\nevent: pending\ndata: {\"count\":1}\n\n");
    ASSERT_TRUE(until([&] { return toast_request() == "new-1"; }));
    // One fetch at the start, one for the priming event and one for the new request; the keepalive
    // comment caused none.
    EXPECT_EQ(fetches(), 3);
    EXPECT_EQ(f.transports.streams_opened(), 1);
    // The stream's source is closed first, then its reader. Both must end before the fixture goes
    // away, because the watcher's probe points into it.
    f.transports.shut_down();
    w.shut_down();
}

} // namespace
} // namespace kestrovan::app
