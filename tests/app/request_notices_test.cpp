// Desktop notifications of new requests: what they say, when they go up and
// come down, and what their two actions do.
#include "fakes.hpp"
#include "request_notices.hpp"
#include "state.hpp"

#include <gtest/gtest.h>

namespace kestrovan::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The hash is derived from the id, so two calls with the same id and payload build equal items.
// The deny and review tests rely on this when they build the expected payload afresh instead of
// keeping the queued one.
ordered_json item(std::string id, json payload = {{"plugin", "mail"}, {"action", "send"}}) {
    return {{"request_id", id},
            {"payload_hash", "h-" + id},
            {"host_instance", "host"},
            {"payload", payload}};
}

ordered_json toast_payload(const ordered_json& request) {
    return {{"item", request},
            {"extraCount", 0},
            {"origin", "https://broker.test"},
            {"deviceId", "dev"},
            {"profileId", "p"},
            {"hostInstance", "host"},
            {"approvalMethod", "one_tap"},
            {"quietMinutes", 0}};
}

TEST(RequestNotice, SaysApprovalNeededWithTheSummaryAndWhatRuns) {
    struct Case {
        ordered_json payload;
        std::optional<std::string> body;
    };
    // Without a summary the body is the single plugin and action line, and a missing plugin or
    // action falls back to the words tool and action. An empty request id gives no notice, and
    // neither does a payload without an item or one that is not an object.
    const std::vector<Case> cases = {
        {toast_payload(
             item("r1", {{"plugin", "mail"}, {"action", "send"}, {"summary", "Mail Bob"}})),
         "Mail Bob\nmail \xC2\xB7 send"},
        {toast_payload(item("r1")), "mail \xC2\xB7 send"},
        {toast_payload(item("r1", json::object())), "tool \xC2\xB7 action"},
        {toast_payload(item("")), std::nullopt},
        {ordered_json::object(), std::nullopt},
        {ordered_json("text"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto notice = request_notice(c.payload);
        // Comparing presence first makes the later dereference of c.body valid: past the continue
        // both optionals hold a value.
        ASSERT_EQ(notice.has_value(), c.body.has_value()) << c.payload.dump();
        if (!notice)
            continue;
        EXPECT_EQ(notice->key, "r1");
        EXPECT_EQ(notice->title, "Approval needed");
        EXPECT_EQ(notice->body, *c.body);
        // No "Approve": an approval is given where the request is seen whole.
        EXPECT_EQ(notice->actions,
                  (std::vector<NotificationAction>{{"review", "Review"}, {"deny", "Deny"}}));
    }
}

struct Notices : ::testing::Test {
    testing::AppFixture f;
    // The assertion checks that the command succeeded, not that a notice went up. It passes as
    // well with notifications off or with the server failing.
    void raise(const ordered_json& request) {
        ASSERT_TRUE(f.call("approval_toast_show", {{"payload", toast_payload(request)}}));
    }
    void queue(ordered_json items) {
        ASSERT_TRUE(f.call("tray_set_pending_items", {{"items", items}}));
    }
    // Takes the shell's mutex itself, so call it without holding that lock. The expected lists are
    // in key order, which puts more-requests ahead of n0.
    std::vector<std::string> up() {
        std::lock_guard g(f.shell.mutex);
        std::vector<std::string> keys;
        for (const auto& [k, _] : f.shell.notices)
            keys.push_back(k);
        return keys;
    }
    // Copies the handler under the lock and runs it after release, because the action sends events
    // and withdraws notices, which changes the state the mutex guards. The notice must be up: at()
    // throws for an unknown key.
    void choose(const std::string& key, const std::string& action) {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard g(f.shell.mutex);
            handler = f.shell.notices.at(key).on_action;
        }
        handler(action);
    }
};

TEST_F(Notices, OnePerRequestWithdrawnWhenDecidedOrGoneFromTheQueue) {
    queue({item("r1"), item("r2"), item("r3")});
    raise(item("r1"));
    raise(item("r1")); // raised again: still one
    raise(item("r2"));
    raise(item("r3"));
    EXPECT_EQ(f.shell.posted, (std::vector<std::string>{"r1", "r2", "r3"}));

    // Left the queue (decided elsewhere, expired).
    queue({item("r2"), item("r3")});
    EXPECT_EQ(up(), (std::vector<std::string>{"r2", "r3"}));
    // Decided in the toast.
    ASSERT_TRUE(f.call("approval_toast_done", {{"requestId", "r2"}, {"decision", "approved"}}));
    EXPECT_EQ(up(), std::vector<std::string>{"r3"});
    // r1 was withdrawn by the queue that no longer held it, r2 by the decision, though r2 was
    // still in the last queue sent.
    EXPECT_EQ(f.shell.withdrawn, (std::vector<std::string>{"r1", "r2"}));

    // A queue of more requests than the tray lists keeps the later ones' notices.
    ordered_json many = ordered_json::array();
    // Nine new requests put r3 in tenth place. The new ones may raise notices of their own, so the
    // check looks for r3 alone and not for an exact list.
    for (int i = 0; i < 9; ++i)
        many.push_back(item("m" + std::to_string(i)));
    many.push_back(item("r3"));
    queue(many);
    EXPECT_TRUE(std::ranges::count(up(), "r3"));
}

TEST_F(Notices, OnePerNewRequestThreeAtOnceAndOneForTheRest) {
    ordered_json list = ordered_json::array({item("old")});
    queue(list); // the first queue after start only records
    EXPECT_TRUE(f.shell.posted.empty());
    // Twenty requests within a second, each poll finding a few more.
    for (int i = 0; i < 20; ++i) {
        list.push_back(item("n" + std::to_string(i)));
        // Sends the growing list at i = 3, 7, 11, 15 and 19, so the limit has to hold across five
        // polls and not just within one.
        if (i % 4 == 3)
            queue(list);
    }
    // The first three new requests get their own notices and the other 17 of the 20 share one. The
    // request named old was in the recorded first queue and is not counted.
    EXPECT_EQ(up(), (std::vector<std::string>{"more-requests", "n0", "n1", "n2"}));
    auto more = [&] {
        std::lock_guard g(f.shell.mutex);
        return f.shell.notices.at("more-requests").body;
    };
    EXPECT_EQ(more(), "17 more requests need approval");
    // One of the rest decided elsewhere, then one with a notice.
    list.erase(list.begin() + 10);
    queue(list);
    EXPECT_EQ(more(), "16 more requests need approval");
    ASSERT_TRUE(f.call("approval_toast_done", {{"requestId", "n0"}, {"decision", "denied"}}));
    // The place n0 leaves is not filled from the rest: n1 and n2 stay as they were.
    EXPECT_EQ(up(), (std::vector<std::string>{"more-requests", "n1", "n2"}));
    // All of the rest gone: the count goes too.
    queue(ordered_json::array({item("n1"), item("n2")}));
    EXPECT_EQ(up(), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(more_requests_text(1), "1 more request needs approval");
}

TEST(RequestNotice, TheBrokersAndTheClientsTextsAreCleanedAndCut) {
    const std::string rlo = "\xE2\x80\xAE"; // right-to-left override
    auto body = [](json payload) { return pending_notice(item("r1", payload))->body; };
    EXPECT_EQ(body({{"plugin", "mail"}, {"action", "send"}, {"requested_by", "curl 8.5"}}),
              "mail \xC2\xB7 send\nsays it is curl 8.5");
    // Control characters and the override are dropped with nothing put in their place, so the tab
    // between evil and Bob leaves evilBob. Blanks around the name are trimmed.
    EXPECT_EQ(body({{"plugin", "mail"},
                    {"action", "send"},
                    {"summary", "Mail " + rlo + "evil\tBob"},
                    {"requested_by", "  trusted" + rlo + "\x07\n "}}),
              "Mail evilBob\nmail \xC2\xB7 send\nsays it is trusted");
    // Only control characters: no claim at all.
    EXPECT_EQ(body({{"plugin", "mail"}, {"action", "send"}, {"requested_by", rlo + "\n"}}),
              "mail \xC2\xB7 send");
    const std::string long_name(100, 'n');
    // A name is cut to 64 characters, the last being the ellipsis: 63 of the 100 remain.
    EXPECT_EQ(body({{"plugin", "mail"}, {"action", "send"}, {"requested_by", long_name}}),
              "mail \xC2\xB7 send\nsays it is " + std::string(63, 'n') + "\xE2\x80\xA6");
    // The limit of 40 characters applies to the joined plugin and action line, so 50 letters of
    // plugin name push the action out altogether.
    EXPECT_EQ(body({{"plugin", std::string(50, 'p')}, {"action", "a"}}),
              std::string(39, 'p') + "\xE2\x80\xA6");
}

TEST_F(Notices, DenySendsTheTraysVerdictAndReviewShowsTheRequest) {
    f.shell.windows.insert("main");
    queue({item("r1"), item("r2")});
    raise(item("r1"));
    raise(item("r2"));
    {
        // Drops what queueing and raising produced, so that the count of one event below is the
        // work of the deny action alone.
        std::lock_guard g(f.shell.mutex);
        f.shell.events.clear();
        f.shell.window_ops.clear();
    }

    choose("r2", "deny");
    {
        std::lock_guard g(f.shell.mutex);
        ASSERT_EQ(f.shell.events.size(), 1u);
        EXPECT_EQ(f.shell.events[0].event, "tray-verdict");
        // The expected payload goes through the same digest and verdict builder as the tray's,
        // which keeps the two ways of denying alike.
        EXPECT_EQ(f.shell.events[0].payload,
                  tray_verdict_request(digest_pending_items(ordered_json::array({item("r2")}))[0],
                                       "denied", 0));
        EXPECT_EQ(f.shell.withdrawn, std::vector<std::string>{"r2"});
        f.shell.events.clear();
        f.shell.window_ops.clear();
    }

    choose("r1", "review");
    {
        std::lock_guard g(f.shell.mutex);
        ASSERT_FALSE(f.shell.events.empty());
        EXPECT_EQ(f.shell.events.back().event, "approval-toast-payload");
        // The same payload; the command's decoding may order the item's members.
        EXPECT_EQ(json(f.shell.events.back().payload), json(toast_payload(item("r1"))));
        EXPECT_TRUE(std::ranges::count(f.shell.window_ops, "show approval-toast"));
        f.shell.events.clear();
        // Without a toast window the main window opens on the request.
        f.shell.windows.erase("approval-toast");
        f.shell.build_error = "no window";
    }
    // The second choice finds r1's handler only because reviewing does not withdraw the notice;
    // denying r2 did.
    choose("r1", "review");
    std::lock_guard g(f.shell.mutex);
    ASSERT_FALSE(f.shell.events.empty());
    EXPECT_EQ(f.shell.events.back().event, "approval-toast-open-inbox");
    EXPECT_EQ(f.shell.events.back().payload, (ordered_json{{"requestId", "r1"}}));
}

TEST_F(Notices, TheSwitchAndAMissingServer) {
    queue({item("r1"), item("r2"), item("r3")});
    raise(item("r1"));
    ASSERT_TRUE(f.call("notifications_set_enabled", {{"enabled", false}}));
    EXPECT_TRUE(up().empty()) << "turning them off withdraws those up";
    raise(item("r2"));
    EXPECT_TRUE(up().empty());

    ASSERT_TRUE(f.call("notifications_set_enabled", {{"enabled", true}}));
    f.shell.notify_error = "no notification server";
    raise(item("r2"));
    EXPECT_TRUE(up().empty());
    f.shell.notify_error.reset();
    // Neither the attempt while switched off nor the failed one counts as raised; otherwise the
    // rule of one notice per request would swallow this call. r1, withdrawn by the switch, does
    // not come back by itself.
    raise(item("r2")); // a server that came back is tried again
    EXPECT_EQ(up(), std::vector<std::string>{"r2"});
}

} // namespace
} // namespace kestrovan::app
