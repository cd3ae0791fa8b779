// The tray: digesting pushed items, labels, tooltip, the menu model, clicks
// turned into "tray-verdict" events, and its setup against the shell.
#include "fakes.hpp"
#include "kestrovan/app/tray.hpp"
#include "state.hpp"

#include <gtest/gtest.h>

namespace kestrovan::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Follows the tray from pushed JSON to what the shell is told. The first tests call the separate
// steps directly: the digest turns JSON into items, the menu builder turns items into entries
// whose ids carry the request id, and the verdict builder makes the event payload. The
// TrayCommands tests push state through application commands, click by passing an entry id to the
// tray, and read the events, window operations, notices and icon updates that the fake shell
// recorded. Setup creates the icon, so tests about the icon run it before they look at updates.
const std::string kDot = " \xC2\xB7 ";
const std::string kEllipsis = "\xE2\x80\xA6";

// The piece may be a character of several bytes, so n counts characters and not bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

// Without a payload argument the element carries an empty object, so title, risk, plugin and
// action come from the fallbacks of the digest.
ordered_json pending(std::string request_id, json payload = json::object()) {
    return {{"request_id", request_id}, {"payload", payload}};
}

TEST(TrayItems, DigestTakesEightElementsAndDropsThoseWithoutAnId) {
    auto twelve = ordered_json::array();
    for (int i = 0; i < 12; ++i)
        twelve.push_back(pending("r-" + std::to_string(i)));
    auto kept = digest_pending_items(twelve);
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept.front().request_id, "r-0");
    EXPECT_EQ(kept.back().request_id, "r-7");

    // Dropped elements still count toward the eight examined.
    auto mixed = ordered_json::array(
        {pending("r-0"), {{"payload", {}}}, {{"request_id", 5}}, pending(""), "not an object"});
    for (int i = 5; i < 12; ++i)
        mixed.push_back(pending("r-" + std::to_string(i)));
    // The first eight elements are r-0, four unusable ones, r-5, r-6 and r-7. Four remain, and r-8
    // to r-11 are not fetched to fill the gaps.
    kept = digest_pending_items(mixed);
    std::vector<std::string> ids;
    for (const auto& item : kept)
        ids.push_back(item.request_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"r-0", "r-5", "r-6", "r-7"}));

    // Input that is not an array counts as an empty list, not as an error.
    EXPECT_TRUE(digest_pending_items(ordered_json::object()).empty());
}

TEST(TrayItems, FieldsAndFallbacks) {
    struct Case {
        const char* name;
        std::string element; // one pending item as JSON text
        // Filled in the order request id, payload hash, host instance, title, risk label, nonce,
        // plugin, action, profile id. Only the profile id can be absent; the other members fall
        // back to a text, which may be empty.
        TrayPendingItem expected;
    };
    const std::string default_title = "tool" + kDot + "action";
    // The limit for a summary used as title counts bytes: 39 two-byte characters and one "a" make
    // 79 and are accepted, while 40 two-byte characters make 80 and are refused, although both are
    // 40 characters long.
    const std::string summary79 = repeat("\xC3\xA9", 39) + "a"; // 79 bytes, 40 characters
    const std::string summary80 = repeat("\xC3\xA9", 40);       // 80 bytes
    // Values of the wrong type are treated like missing ones. The plugin falls back to the tool
    // and then to the word "tool"; the risk label falls back to the class only when the label is
    // absent, not when it is null or empty.
    const std::vector<Case> cases = {
        {"everything given",
         R"({"request_id":"r","payload_hash":"h","host_instance":"host","profile_id":"p",
             "payload":{"summary":"  Deploy site \t","risk_label":"high","risk_class":"low",
                        "nonce":"n","plugin":"files","tool":"fs","action":"write"}})",
         {"r", "h", "host", "Deploy site", "high", "n", "files", "write", "p"}},
        {"nothing given",
         R"({"request_id":"r"})",
         {"r", "", "", default_title, "WRITE", "", "tool", "action", std::nullopt}},
        {"wrong types",
         R"({"request_id":"r","payload_hash":1,"host_instance":null,
             "profile_id":7,"payload":{"nonce":3,"plugin":false,"action":[],"summary":9}})",
         {"r", "", "", default_title, "WRITE", "", "tool", "action", std::nullopt}},
        {"risk class and tool as fallbacks",
         R"({"request_id":"r","payload":{"risk_class":"read","tool":"git","action":"push"}})",
         {"r", "", "", "git" + kDot + "push", "read", "", "git", "push", std::nullopt}},
        {"a present but null risk label wins over the class",
         R"({"request_id":"r","payload":{"risk_label":null,"risk_class":"read"}})",
         {"r", "", "", default_title, "WRITE", "", "tool", "action", std::nullopt}},
        {"empty risk label stays empty",
         R"({"request_id":"r","payload":{"risk_label":""}})",
         {"r", "", "", default_title, "", "", "tool", "action", std::nullopt}},
        {"summary of 79 bytes",
         R"({"request_id":"r","payload":{"summary":")" + summary79 + R"("}})",
         {"r", "", "", summary79, "WRITE", "", "tool", "action", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = digest_pending_items(ordered_json::array({ordered_json::parse(c.element)}));
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0], c.expected);
    }
    // Each of these summaries is refused as a title, for its 80 bytes, its line break or its lack
    // of visible text. The title is then put together from plugin and action.
    for (const std::string& summary : {summary80, std::string("two\nlines"), std::string("   ")}) {
        SCOPED_TRACE(summary);
        auto kept = digest_pending_items(ordered_json::array(
            {pending("r", {{"summary", summary}, {"plugin", "files"}, {"action", "write"}})}));
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].title, "files" + kDot + "write");
    }
}

TEST(TrayLabels, TruncateCountsUnicodeScalarValues) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The ellipsis counts toward the maximum: "abcd" with 3 gives two letters and the ellipsis,
    // and 45 letters with 40 give 39 and the ellipsis. A text exactly at the maximum is unchanged,
    // and a character of two, three or four bytes counts as one.
    const std::vector<Case> cases = {
        {"abc", 3, "abc"},
        {"abcd", 3, "ab" + kEllipsis},
        {"", 40, ""},
        {repeat("x", 45), 40, repeat("x", 39) + kEllipsis},
        {repeat("\xC3\xA9", 40), 40, repeat("\xC3\xA9", 40)},
        {repeat("\xC3\xA9", 41), 40, repeat("\xC3\xA9", 39) + kEllipsis},
        {repeat("\xE6\x97\xA5", 60), 48, repeat("\xE6\x97\xA5", 47) + kEllipsis},
        {repeat("\xF0\x9F\x94\x91", 49), 48, repeat("\xF0\x9F\x94\x91", 47) + kEllipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(truncate(c.text, c.max), c.expected);
    }
}

TEST(TrayLabels, Tooltip) {
    // Zero has a wording of its own, and only the count 1 takes the singular.
    EXPECT_EQ(tooltip_text(0), "Kestrovan Desktop" + kDot + "no pending approvals");
    EXPECT_EQ(tooltip_text(1), "Kestrovan Desktop" + kDot + "1 pending approval");
    EXPECT_EQ(tooltip_text(12), "Kestrovan Desktop" + kDot + "12 pending approvals");
}

MenuItem entry(std::string id, std::string text, bool enabled = true) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    return m;
}

MenuItem request(int i, std::string text, std::string detail) {
    // The number becomes the request id, and the entry ids are built from that: 3 gives "pend-r3",
    // "detail:r3", "approve:r3" and "deny:r3". The detail line is disabled, as it only informs.
    const auto n = "r" + std::to_string(i);
    MenuItem sub = entry("pend-" + n, std::move(text));
    sub.children = {entry("detail:" + n, std::move(detail), false), MenuItem::make_separator(),
                    entry("approve:" + n, "Approve with Kestrovan"), entry("deny:" + n, "Deny")};
    return sub;
}

TEST(TrayMenu, WithoutItems) {
    // With nothing pending, a disabled placeholder stands where the requests would be listed,
    // between the same separators.
    const MenuModel expected = {entry("show", "Open Kestrovan Desktop"),
                                entry("approvals", "Open Approvals"),
                                MenuItem::make_separator(),
                                entry("empty", "No pending approvals", false),
                                MenuItem::make_separator(),
                                entry("quit", "Quit")};
    EXPECT_EQ(build_menu({}), expected);
}

TEST(TrayMenu, SevenItemsListTheFirstSix) {
    const std::string summary60 = repeat("s", 60);
    // Seven elements stay below the digest's limit of eight, so all of them become items. It is
    // the menu that stops after six and leaves out r6.
    auto items = digest_pending_items(ordered_json::array({
        pending("r0", {{"summary", "Deploy"},
                       {"risk_label", "write"},
                       {"plugin", "files"},
                       {"action", "write"}}),
        pending("r1", {{"plugin", repeat("p", 30)}, {"action", repeat("a", 12)}}),
        pending("r2", {{"summary", summary60},
                       {"risk_label", "stra\xC3\x9F"
                                      "e"}}),
        pending("r3", {{"plugin", ""}, {"action", ""}, {"summary", "Only a summary"}}),
        pending("r4", {{"plugin", ""}, {"action", ""}}),
        pending("r5", {{"risk_class", "Read"}}),
        pending("r6"),
    }));
    ASSERT_EQ(items.size(), 7u);
    const std::string tool_action = "tool" + kDot + "action";
    // For r1 the label would be 30 + 3 + 12 = 45 characters, so it is cut to 30 + 3 + 6 = 39 and
    // the ellipsis. The detail may have 48 and shows the 45 in full, while the 60 letters of r2
    // are cut to 47 and the ellipsis. "Review request" stands where the title would only repeat
    // the label, as for r3, r4 and r5.
    const MenuModel expected = {
        entry("show", "Open Kestrovan Desktop"),
        entry("approvals", "Open Approvals"),
        MenuItem::make_separator(),
        request(0, "[WRITE] files" + kDot + "write", "Deploy"),
        request(1, "[WRITE] " + repeat("p", 30) + kDot + repeat("a", 6) + kEllipsis,
                repeat("p", 30) + kDot + repeat("a", 12)),
        request(2, "[STRASSE] " + tool_action, repeat("s", 47) + kEllipsis),
        request(3, "[WRITE] Only a summary", "Review request"),
        request(4, "[WRITE] " + kDot, "Review request"),
        request(5, "[READ] " + tool_action, "Review request"),
        MenuItem::make_separator(),
        entry("quit", "Quit"),
    };
    EXPECT_EQ(build_menu(items), expected);
}

TEST(TrayMenu, EntriesAreNamedByRequestIdAndAnIdListedTwiceIsShownOnce) {
    auto items = digest_pending_items(
        ordered_json::array({pending("r0", {{"summary", "First"}}),
                             pending("r0", {{"summary", "Second"}}), pending("r1")}));
    const auto menu = build_menu(items);
    // Three entries come before the requests, the duplicate r0 adds only one submenu, and a
    // separator and "Quit" follow: 3 + 2 + 2.
    ASSERT_EQ(menu.size(), 3u + 2u + 2u);
    // The first element with an id wins, so the later summary "Second" is not shown.
    EXPECT_EQ(menu[3], request(0, "[WRITE] tool" + kDot + "action", "First"));
    EXPECT_EQ(menu[4].id, "pend-r1");
}

TEST(TrayVerdict, PayloadMembersInOrder) {
    TrayPendingItem item{"r-1", "h", "host", "t", "WRITE", "n", "files", "write", std::nullopt};
    // Comparing the text fixes the order of the members too. A missing profile id is sent as an
    // empty string, and the member "tool" carries the action of the item.
    EXPECT_EQ(tray_verdict_request(item, "approved", 15).dump(),
              R"({"requestId":"r-1","payloadHash":"h","hostInstance":"host","profileId":"",)"
              R"("nonce":"n","decision":"approved","remember":false,"quietMinutes":15,)"
              R"("plugin":"files","tool":"write"})");
    item.profile_id = "p";
    EXPECT_EQ(tray_verdict_request(item, "denied", 0).at("profileId"), "p");
}

// Tests push through the same commands the page uses. The events and ops helpers return copies
// made under the shell's mutex, so a test can compare them later without holding the lock.
struct TrayCommands : ::testing::Test {
    testing::AppFixture f;
    // The pending watcher starts with the tray; its answers (no session here)
    // wait in the queue so that these tests alone feed the tray.
    TrayCommands() { f.shell.queue_main = true; }
    Tray& tray() { return f.app->state().tray; }

    void push(ordered_json items) {
        auto result = f.call("tray_set_pending_items", {{"items", items}});
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->is_null());
    }
    std::vector<testing::EmittedEvent> events() {
        std::lock_guard g(f.shell.mutex);
        return f.shell.events;
    }
    std::vector<std::string> ops() {
        std::lock_guard g(f.shell.mutex);
        return f.shell.window_ops;
    }
};

TEST_F(TrayCommands, ItemsCountAndQuietMinutes) {
    auto twelve = ordered_json::array();
    for (int i = 0; i < 12; ++i)
        twelve.push_back(pending("r-" + std::to_string(i)));
    push(twelve);
    // The tooltip counts every request; the menu lists six.
    EXPECT_EQ(tray().items_snapshot().size(), 12u);
    EXPECT_EQ(tray().tooltip(), tooltip_text(12));
    // Three leading entries, six requests, then a separator and "Quit".
    EXPECT_EQ(tray().rebuild_menu().size(), 3u + 6u + 2u);

    // The count can be set apart from the list: the tooltip says nothing is pending although the
    // 12 items are still held.
    auto counted = f.call("tray_set_pending_count", {{"count", 0}});
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_TRUE(counted->is_null());
    EXPECT_EQ(tray().tooltip(), tooltip_text(0));
    ASSERT_TRUE(f.call("tray_set_pending_count", {{"count", 3}}));
    EXPECT_EQ(tray().tooltip(), tooltip_text(3));

    ASSERT_TRUE(f.call("tray_set_quiet_after_approve", {{"minutes", 15}}));
    EXPECT_EQ(tray().quiet_after_approve(), 15u);
    // Blanks and the line break around the origin are removed before it is stored.
    ASSERT_TRUE(f.call("tray_set_origin", {{"origin", "  https://broker.test \n"}}));
    EXPECT_EQ(tray().origin(), "https://broker.test");
}

TEST_F(TrayCommands, MenuClicks) {
    f.shell.windows.insert("main");
    // Two ids are awkward on purpose. "approve:r-0" looks like an action itself, so only the first
    // prefix of a clicked id may be removed, and "+1" would be misread by code that took the rest
    // for a number.
    push(ordered_json::array({pending("r-0", {{"nonce", "n0"}}),
                              pending("r-1", {{"nonce", "n1"}, {"plugin", "files"}}),
                              pending("approve:r-0"), pending("+1")}));
    ASSERT_TRUE(f.call("tray_set_quiet_after_approve", {{"minutes", 15}}));
    // Setup has to follow the push: a click counts only for requests in the menu the icon shows,
    // and setup hands that menu over.
    f.app->setup();

    struct Case {
        std::string id;
        std::optional<std::string> request; // the request acted on, if any
        std::string decision;
        unsigned quiet = 0;
        bool told = false; // nothing decided, and the user told so
    };
    // The 15 quiet minutes set above go with approvals only; a denial carries 0. Ids are compared
    // exactly, so a trailing blank or a capital letter names no request.
    const std::vector<Case> cases = {
        {"approve:r-1", "r-1", "approved", 15},
        {"approve:r-0", "r-0", "approved", 15},
        {"deny:r-0", "r-0", "denied", 0},
        {"approve:approve:r-0", "approve:r-0", "approved", 15},
        {"deny:+1", "+1", "denied", 0},
        // Positions and ids never drawn name no request.
        {"approve:0", std::nullopt, "", 0, true},
        {"approve:1", std::nullopt, "", 0, true},
        {"approve:", std::nullopt, "", 0, true},
        {"deny:r-2", std::nullopt, "", 0, true},
        {"approve:r-0 ", std::nullopt, "", 0, true},
        {"approve:R-0", std::nullopt, "", 0, true},
        {"detail:r-0", std::nullopt, ""},
        {"pend-r-0", std::nullopt, ""},
        {"r-0", std::nullopt, ""},
        {"empty", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto events_before = events().size();
        const auto ops_before = ops().size();
        {
            std::lock_guard g(f.shell.mutex);
            // Notices are cleared for each case, so their number can be compared directly. Events
            // and window operations keep growing and are compared with the counts taken before the
            // click.
            f.shell.notices.clear();
        }
        tray().handle_menu_id(c.id);
        auto now = events();
        if (!c.request) {
            EXPECT_EQ(now.size(), events_before);
            // A decision that cannot be carried out brings the window forward, with three
            // operations, and gives one notice. Entries without an action, such as the detail
            // line, leave everything untouched.
            EXPECT_EQ(ops().size(), ops_before + (c.told ? 3 : 0));
            std::lock_guard g(f.shell.mutex);
            EXPECT_EQ(f.shell.notices.size(), c.told ? 1u : 0u);
            continue;
        }
        ASSERT_EQ(now.size(), events_before + 1);
        const auto& sent = now.back();
        EXPECT_FALSE(sent.label);
        EXPECT_EQ(sent.event, "tray-verdict");
        EXPECT_EQ(sent.payload.at("requestId"), *c.request);
        EXPECT_EQ(sent.payload.at("decision"), c.decision);
        EXPECT_EQ(sent.payload.at("quietMinutes"), c.quiet);
        EXPECT_EQ(sent.payload.at("remember"), false);
        auto after = ops();
        // Takes only the operations added by this click. Their order matters: the window is shown
        // and restored before it gets the focus.
        EXPECT_EQ(std::vector<std::string>(after.begin() + ops_before, after.end()),
                  (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    }

    for (const char* id : {"show", "approvals"}) {
        const auto before = ops().size();
        tray().handle_menu_id(id);
        EXPECT_EQ(ops().size(), before + 3) << id;
    }
    // Checked before "quit" to show that none of the clicks so far asked the shell to exit.
    EXPECT_FALSE(f.shell.exit_code);
    tray().handle_menu_id("quit");
    EXPECT_EQ(f.shell.exit_code, 0);
}

// The id of the approve or deny entry of the request shown at `position` in
// the menu the icon was last given.
std::string drawn_id(TrayCommands& t, std::size_t position, std::string_view kind) {
    MenuModel menu;
    {
        std::lock_guard g(t.f.shell.tray->mutex);
        // The recorded menus are only the updates made after the icon was created. While there are
        // none, the icon still shows the menu passed at setup.
        menu = t.f.shell.tray->menus.empty() ? t.f.shell.tray_spec->menu
                                             : t.f.shell.tray->menus.back();
    }
    // The first three entries are the two window entries and a separator, so position 0 is menu
    // entry 3. A position past the end makes at() throw instead of picking a wrong entry.
    const auto& sub = menu.at(3 + position);
    for (const auto& child : sub.children)
        if (child.id.starts_with(std::string(kind) + ":"))
            return child.id;
    ADD_FAILURE() << "no " << kind << " entry at " << position;
    return {};
}

TEST_F(TrayCommands, AClickDecidesTheRequestItShowedWhateverTheListBecameSince) {
    f.shell.windows.insert("main");
    // Derives each payload hash from its request id, r1 giving "h-r1". The verdict can then be
    // checked for the right payload, and a request keeps its hash from one push to the next.
    const auto with = [](ordered_json list) {
        for (auto& element : list)
            element["payload_hash"] = "h-" + element["request_id"].get<std::string>();
        return list;
    };
    struct Case {
        const char* name;
        std::size_t position; // the entry clicked, in the menu drawn from r0, r1, r2
        const char* kind;
        ordered_json then; // the list pushed between drawing and clicking
        std::optional<std::string> decided;
    };
    // With n0 added in front, position 1 holds r0 by the time of the click, yet the verdict must
    // name r1, the request shown there when the menu was drawn.
    const std::vector<Case> cases = {
        {"a request added before it", 1, "approve",
         with(ordered_json::array({pending("n0"), pending("r0"), pending("r1"), pending("r2")})),
         "r1"},
        {"a request added before it, deny", 1, "deny",
         with(ordered_json::array({pending("n0"), pending("r0"), pending("r1"), pending("r2")})),
         "r1"},
        {"a request removed before it", 1, "approve",
         with(ordered_json::array({pending("r1"), pending("r2")})), "r1"},
        {"a request removed before it, deny", 2, "deny",
         with(ordered_json::array({pending("r1"), pending("r2")})), "r2"},
        {"the clicked request removed", 2, "approve",
         with(ordered_json::array({pending("r0"), pending("r1")})), std::nullopt},
        {"the clicked request removed, deny", 0, "deny",
         with(ordered_json::array({pending("r1"), pending("r2"), pending("n3")})), std::nullopt},
        {"everything gone", 0, "approve", ordered_json::array(), std::nullopt},
    };
    const auto three = with(ordered_json::array({pending("r0"), pending("r1"), pending("r2")}));
    push(three);
    f.app->setup();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the drawn menu after the list of the previous case. In the first round the list
        // is the one setup already drew, so the icon gets no update and drawn_id reads the menu
        // from the setup data.
        push(three);
        // The id is read before the next push, just as a user opens the menu and clicks after the
        // list has changed behind it.
        const std::string id = drawn_id(*this, c.position, c.kind);
        push(c.then);
        {
            std::lock_guard g(f.shell.mutex);
            f.shell.events.clear();
            f.shell.window_ops.clear();
            f.shell.notices.clear();
        }
        tray().handle_menu_id(id);
        std::lock_guard g(f.shell.mutex);
        EXPECT_EQ(f.shell.window_ops,
                  (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
        if (c.decided) {
            ASSERT_EQ(f.shell.events.size(), 1u);
            EXPECT_EQ(f.shell.events[0].event, "tray-verdict");
            EXPECT_EQ(f.shell.events[0].payload.at("requestId"), *c.decided);
            EXPECT_EQ(f.shell.events[0].payload.at("payloadHash"), "h-" + *c.decided);
            EXPECT_EQ(f.shell.events[0].payload.at("decision"),
                      std::string(c.kind) == "approve" ? "approved" : "denied");
            EXPECT_TRUE(f.shell.notices.empty());
        } else {
            // Nothing decided, and the user is told so.
            EXPECT_TRUE(f.shell.events.empty());
            ASSERT_EQ(f.shell.notices.size(), 1u);
            // The notices are keyed, so the single one is reached through begin() and its text is
            // the mapped value.
            EXPECT_EQ(f.shell.notices.begin()->second.body, std::string(kNothingDecided));
        }
    }
}

TEST_F(TrayCommands, AClickOnARequestWhosePayloadChangedDecidesNothing) {
    f.shell.windows.insert("main");
    auto list = ordered_json::array({pending("r0", {{"summary", "Read the file"}})});
    list[0]["payload_hash"] = "h-1";
    push(list);
    f.app->setup();
    const std::string id = drawn_id(*this, 0, "approve");
    // The same request id now carries another payload, and the icon could not
    // be given the new menu: it still shows the old one.
    {
        std::lock_guard g(f.shell.tray->mutex);
        f.shell.tray->fail = "the panel is gone";
    }
    // The request id stays the same, so a check of the id alone would still find the request. Only
    // the changed hash tells that the menu entry showed another payload.
    list[0]["payload_hash"] = "h-2";
    list[0]["payload"]["summary"] = "Delete the file";
    push(list);
    tray().handle_menu_id(id);
    std::lock_guard g(f.shell.mutex);
    EXPECT_TRUE(f.shell.events.empty());
    EXPECT_EQ(f.shell.notices.size(), 1u);
}

TEST_F(TrayCommands, APoisonedListKeepsItsContentAndActsEmpty) {
    push(ordered_json::array({pending("r-0")}));
    try {
        (void)tray().items_lock().with([](std::vector<TrayPendingItem>&) { throw 1; });
    } catch (int) {
    }
    // The push helper asserts success, so the command must not fail although the list behind it is
    // poisoned and no longer takes the new items.
    push(ordered_json::array({pending("r-1"), pending("r-2")}));
    EXPECT_EQ(tray().pending_count(), 2u); // the count is an atomic, still written
    // The rebuilt menu is the one for an empty list, neither the old r-0 nor the newly pushed
    // requests.
    EXPECT_EQ(tray().rebuild_menu(), build_menu({}));
    tray().handle_menu_id("approve:r-0");
    EXPECT_TRUE(events().empty());
    auto held = tray().items_lock().with([](std::vector<TrayPendingItem>&) {});
    EXPECT_FALSE(held);
}

TEST_F(TrayCommands, SetupCreatesTheIconAndHooksTheMainWindow) {
    f.shell.windows.insert("main");
    push(ordered_json::array({pending("r-0")}));
    f.app->setup();

    ASSERT_TRUE(f.shell.tray_spec);
    auto& spec = *f.shell.tray_spec;
    EXPECT_EQ(spec.id, "kestrovan-desktop-tray");
    EXPECT_EQ(spec.tooltip, tooltip_text(1));
    // The icon starts with the state pushed before setup, so it needs no update to become correct.
    EXPECT_EQ(spec.menu, tray().rebuild_menu());

    ASSERT_TRUE(f.shell.close_handlers.contains("main"));
    EXPECT_TRUE(f.shell.close_handlers["main"]()); // the close is cancelled...
    EXPECT_EQ(ops().back(), "hide main");          // ...and the window hidden

    // Calls the handlers the icon was given, as the shell would, and so checks that they lead to
    // the same window and verdict handling as the direct calls.
    spec.on_activate();
    EXPECT_EQ(ops().back(), "focus main");
    spec.on_menu_click("approve:r-0");
    ASSERT_EQ(events().size(), 1u);

    // A change is on the icon at once.
    ASSERT_TRUE(f.call("tray_set_pending_count", {{"count", 4}}));
    push(ordered_json::array({pending("r-0"), pending("r-1")}));
    std::lock_guard g(f.shell.tray->mutex);
    // The push sets the count from its list, so 2 replaces the 4 that was set just before.
    EXPECT_EQ(f.shell.tray->tooltips.back(), tooltip_text(2));
    EXPECT_EQ(f.shell.tray->menus.back(), tray().rebuild_menu());
}

TEST_F(TrayCommands, TheIconIsToldAtOnceAndOnlyWhatChanged) {
    f.shell.windows.insert("main");
    push(ordered_json::array({pending("r-0")}));
    f.app->setup();
    using Told = std::pair<std::size_t, std::size_t>; // tooltips, menus
    auto told = [&] {
        std::lock_guard g(f.shell.tray->mutex);
        return Told(f.shell.tray->tooltips.size(), f.shell.tray->menus.size());
    };
    // The icon was created with this state: nothing to tell it.
    tray().redraw();
    // These lists record only updates after creation, hence zero for both.
    EXPECT_EQ(told(), Told(0, 0));
    // A count of its own changes the tooltip only.
    ASSERT_TRUE(f.call("tray_set_pending_count", {{"count", 3}}));
    EXPECT_EQ(told(), Told(1, 0));
    // The same list pushed again changes nothing; another list changes both.
    push(ordered_json::array({pending("r-0")}));
    // The count goes from 3 back to 1, so the tooltip changes. The list is equal to the drawn one,
    // so no menu is sent.
    EXPECT_EQ(told(), Told(2, 0));
    push(ordered_json::array({pending("r-0")}));
    EXPECT_EQ(told(), Told(2, 0));
    push(ordered_json::array({pending("r-1"), pending("r-2")}));
    EXPECT_EQ(told(), Told(3, 1));
    std::lock_guard g(f.shell.tray->mutex);
    EXPECT_EQ(f.shell.tray->tooltips.back(), tooltip_text(2));
    EXPECT_EQ(f.shell.tray->menus.back(), tray().rebuild_menu());
}

TEST_F(TrayCommands, AFloodIsCountedWholeAndTheMenuListsSix) {
    f.app->setup();
    auto twenty = ordered_json::array();
    for (int i = 0; i < 20; ++i)
        twenty.push_back(pending("r-" + std::to_string(i)));
    // The page pushes the count, then the list.
    ASSERT_TRUE(f.call("tray_set_pending_count", {{"count", 20}}));
    push(twenty);
    std::lock_guard g(f.shell.tray->mutex);
    EXPECT_EQ(f.shell.tray->tooltips.back(), tooltip_text(20));
    // The icon was created with an empty list and the count alone sends no menu, so this one came
    // with the push.
    ASSERT_FALSE(f.shell.tray->menus.empty());
    EXPECT_EQ(f.shell.tray->menus.back().size(), 3u + 6u + 2u);
}

TEST_F(TrayCommands, WhatTheIconRefusedIsToldAgainOnTheNextChange) {
    f.shell.windows.insert("main");
    push(ordered_json::array({pending("r-0")}));
    f.app->setup();
    // While the error text is set, the icon refuses updates. It is changed under the icon's mutex,
    // like the records that the updates go into.
    auto fail = [&](bool on) {
        std::lock_guard g(f.shell.tray->mutex);
        f.shell.tray->fail = on ? std::optional<std::string>("no panel") : std::nullopt;
    };
    fail(true);
    push(ordered_json::array({pending("r-0"), pending("r-1")}));
    // The menu on the icon is still the first: a click on the new entry
    // decides nothing.
    tray().handle_menu_id("approve:r-1");
    EXPECT_TRUE(events().empty());
    fail(false);
    // The next change, even to the count alone, brings the whole state.
    ASSERT_TRUE(f.call("tray_set_pending_count", {{"count", 2}}));
    {
        std::lock_guard g(f.shell.tray->mutex);
        // Exactly one entry in each list shows that the refused update left no record, and that
        // tooltip, menu and attention were then sent together, although only the count was set.
        EXPECT_EQ(f.shell.tray->tooltips, std::vector<std::string>{tooltip_text(2)});
        ASSERT_EQ(f.shell.tray->menus.size(), 1u);
        EXPECT_EQ(f.shell.tray->menus.back(), tray().rebuild_menu());
        EXPECT_EQ(f.shell.tray->attention, std::vector<bool>{true});
    }
    // The same click that decided nothing before works now, because the icon has meanwhile
    // accepted the menu with r-1.
    tray().handle_menu_id("approve:r-1");
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].payload.at("requestId"), "r-1");
}

TEST_F(TrayCommands, WithoutATrayClosingTheMainWindowMinimisesIt) {
    f.shell.windows.insert("main");
    // Makes the creation of the icon fail. Setup must report that and carry on, and still install
    // the handler for closing the main window.
    f.shell.tray_error = "no status notifier host";
    ::testing::internal::CaptureStderr();
    f.app->setup();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kestrovan-desktop: tray setup failed (app continues): no status notifier host\n");
    // Nothing would bring a hidden window back: it stays in the window list.
    ASSERT_TRUE(f.shell.close_handlers.contains("main"));
    EXPECT_TRUE(f.shell.close_handlers["main"]());
    // The full comparison also shows that "hide main", used when there is an icon, does not occur.
    EXPECT_EQ(ops(), std::vector<std::string>{"minimize main"});
    tray().redraw(); // no icon, nothing happens
}

TEST_F(TrayCommands, TheIconAsksForAttentionWhileRequestsWait) {
    f.shell.windows.insert("main");
    f.app->setup();
    const std::vector<std::pair<ordered_json, bool>> steps = {
        {ordered_json::array({pending("r-0")}), true},
        {ordered_json::array({pending("r-0"), pending("r-1")}), true},
        {ordered_json::array(), false},
        {ordered_json::array({{{"request_id", ""}}}), false}, // nothing usable waits
        {ordered_json::array({pending("r-2")}), true},
    };
    std::vector<bool> expected;
    for (const auto& [items, attention] : steps) {
        push(items);
        // Told at once, and only when the state changes.
        if (expected.empty() ? attention : expected.back() != attention) {
            // An icon starts without attention, so a first step counts as a change only if it asks
            // for it. The steps true, true, false, false, true therefore record true, false, true.
            expected.push_back(attention);
        }
        std::lock_guard g(f.shell.tray->mutex);
        EXPECT_EQ(f.shell.tray->attention, expected) << items.dump();
    }
    // The list still holds r-2, yet a count of 0 ends the attention: it follows the count and not
    // the items.
    ASSERT_TRUE(f.call("tray_set_pending_count", {{"count", 0}}));
    std::lock_guard g(f.shell.tray->mutex);
    EXPECT_EQ(f.shell.tray->attention, (std::vector<bool>{true, false, true, false}));
}

} // namespace
} // namespace kestrovan::app
