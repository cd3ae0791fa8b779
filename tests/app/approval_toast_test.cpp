// The approval toast: placement, the stored payload, the window it builds and
// the events it relays.
#include "approval_toast.hpp"
#include "fakes.hpp"
#include "state.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace kestrovan::app {
namespace {

using nlohmann::json;

// The window is the card plus the 16-pixel band the page draws the shadow in,
// so it sits 16 logical pixels up and left of the card, which keeps its place
// 16 px from the right edge and 52 below the top.
TEST(ToastPlacement, TopRightOfTheMonitorInPhysicalPixels) {
    struct Case {
        Monitor monitor;
        Point expected;
    };
    const std::vector<Case> cases = {
        // card at 2048,104: 2880 - 800 - 32, 104; the band is 32 physical pixels
        {{0, 0, 2880, 1800, 2.0}, {2016, 72}},
        {{0, 0, 1440, 900, 1.0}, {1008, 36}}, // card at 1024,52
        {{1920, 0, 2560, 1440, 1.0}, {4048, 36}},
        {{-1920, -200, 1920, 1080, 1.0}, {-432, -164}},
        // 52 x 1.125 = 58.5 rounds away from zero; 400 x 1.125 = 450, 16 x 1.125 = 18:
        // card at 532,59.
        {{0, 0, 1000, 800, 1.125}, {514, 41}},
        // 16 x 1.5 = 24, 52 x 1.5 = 78: card at 1296,78; 400 x 1.25 = 500, 16 x 1.25 = 20,
        // 52 x 1.25 = 65: card at 1400,65.
        {{0, 0, 1920, 1080, 1.5}, {1272, 54}},
        {{0, 0, 1920, 1080, 1.25}, {1380, 45}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.monitor.width);
        const Point at = toast_position(c.monitor);
        EXPECT_EQ(at, c.expected);
        // The window's right edge is the monitor's: never beyond it, where a
        // window manager would push it back and move the card.
        const double s = c.monitor.scale;
        EXPECT_EQ(at.x + std::lround(kToastWindowWidth * s), c.monitor.x + c.monitor.width);
    }
}

json payload(std::string request_id) {
    return {{"item", {{"request_id", request_id}, {"payload", {{"summary", "Deploy"}}}}},
            {"extraCount", 2},
            {"origin", "https://broker.test"},
            {"deviceId", "dev-1"},
            {"profileId", "prof-1"},
            {"hostInstance", "host-1"},
            {"approvalMethod", "simple"},
            {"quietMinutes", 15}};
}

struct Toast : ::testing::Test {
    testing::AppFixture f;

    std::vector<std::string> ops() {
        std::lock_guard g(f.shell.mutex);
        return f.shell.window_ops;
    }
    std::vector<testing::EmittedEvent> events() {
        std::lock_guard g(f.shell.mutex);
        return f.shell.events;
    }
    void poison() {
        try {
            (void)f.app->state().toast.state().with(
                [](std::optional<nlohmann::ordered_json>&) { throw 1; });
        } catch (int) {
        }
    }
};

TEST_F(Toast, ShowBuildsPlacesAndSendsThePayload) {
    f.shell.primary = Monitor{1920, 0, 2560, 1440, 1.0};
    f.shell.all_monitors = {Monitor{0, 0, 1920, 1080, 1.0}, *f.shell.primary};

    auto get = f.call("approval_toast_get");
    ASSERT_TRUE(get) << get.error();
    EXPECT_TRUE(get->is_null());

    auto shown = f.call("approval_toast_show", {{"payload", payload("r-1")}});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(shown->is_null());

    ASSERT_EQ(f.shell.built.size(), 1u);
    const auto& spec = f.shell.built[0];
    EXPECT_EQ(spec.label, "approval-toast");
    EXPECT_EQ(spec.page, "index.html");
    EXPECT_EQ(spec.title, "Kestrovan Approval");
    // The 400 x 340 card and the band around it in which the page draws its shadow.
    EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(432, 372));
    EXPECT_EQ(spec.shadow_margin, 16);
    EXPECT_FALSE(spec.resizable);
    EXPECT_FALSE(spec.decorations);
    EXPECT_TRUE(spec.transparent);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_FALSE(spec.visible);
    EXPECT_FALSE(spec.focused);
    EXPECT_TRUE(spec.notification);
    ASSERT_TRUE(spec.top_right); // where the shell cannot move windows, pinned there
    EXPECT_EQ(std::pair(spec.top_right->top, spec.top_right->right), std::pair(36, 0));

    const std::vector<std::string> place = {"size approval-toast 432x372",
                                            "position approval-toast 4048,36"};
    std::vector<std::string> expected = {"build approval-toast"};
    expected.insert(expected.end(), place.begin(), place.end());
    expected.insert(expected.end(), place.begin(), place.end());
    expected.push_back("show approval-toast");
    EXPECT_EQ(ops(), expected);

    const std::string stored =
        R"({"item":{"payload":{"summary":"Deploy"},"request_id":"r-1"},"extraCount":2,)"
        R"("origin":"https://broker.test","deviceId":"dev-1","profileId":"prof-1",)"
        R"("hostInstance":"host-1","approvalMethod":"simple","quietMinutes":15})";
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].label, "approval-toast");
    EXPECT_EQ(sent[0].event, "approval-toast-payload");
    EXPECT_EQ(sent[0].payload.dump(), stored);
    get = f.call("approval_toast_get");
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->dump(), stored);

    // A second show reuses the window, places it again and sends the new payload.
    f.shell.primary.reset(); // now the first monitor of the list
    ASSERT_TRUE(f.call("approval_toast_show", {{"payload", payload("r-2")}}));
    EXPECT_EQ(f.shell.built.size(), 1u);
    auto after = ops();
    EXPECT_EQ(std::vector<std::string>(after.begin() + expected.size(), after.end()),
              (std::vector<std::string>{"size approval-toast 432x372",
                                        "position approval-toast 1488,36", "show approval-toast"}));
    EXPECT_EQ(events().back().payload.at("item").at("request_id"), "r-2");
    EXPECT_EQ(f.call("approval_toast_get")->at("item").at("request_id"), "r-2");
    // Each show names the window for its request, for screen readers.
    std::lock_guard g(f.shell.mutex);
    EXPECT_EQ(f.shell.accessible_names,
              (std::vector<std::string>{"approval-toast Approval needed: Deploy",
                                        "approval-toast Approval needed: Deploy"}));
}

TEST(ToastName, TheSummaryLineAsThePageShowsIt) {
    struct Case {
        json item_payload;
        std::string expected;
    };
    const std::string long_summary(140, 'x');
    const std::vector<Case> cases = {
        {{{"summary", "  Send the weekly report  "}, {"plugin", "mail"}},
         "Approval needed: Send the weekly report"},
        // not one short line: the tool line, with the page's fall-backs
        {{{"summary", "two\nlines"}, {"plugin", "mail"}, {"action", "send"}},
         "Approval needed: mail \xC2\xB7 send"},
        {{{"summary", long_summary}, {"tool", "fs"}}, "Approval needed: fs \xC2\xB7 action"},
        {{{"summary", std::string(139, 'x')}}, "Approval needed: " + std::string(139, 'x')},
        {{{"summary", "   "}}, "Approval needed: tool \xC2\xB7 action"},
        // the broker's text cannot smuggle in controls that change what is read
        {{{"summary", "Pay \xE2\x80\xAE"
                      "bob\x07"}},
         "Approval needed: Pay bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        json p = payload("r-1");
        p["item"]["payload"] = c.item_payload;
        EXPECT_EQ(toast_accessible_name(p), c.expected);
    }
}

// Two monitors side by side: the toast goes where the user works (the active
// window's monitor, else the pointer's, as the shell reports it), else to the
// primary monitor, else to the first.
TEST_F(Toast, GoesToTheMonitorTheUserWorksOn) {
    const Monitor left{0, 0, 1920, 1080, 1.0};
    const Monitor right{1920, 0, 1920, 1080, 1.0};
    struct Case {
        std::optional<Monitor> active;
        std::optional<Monitor> primary;
        std::string position;
    };
    const std::vector<Case> cases = {
        {right, left, "position approval-toast 3408,36"},
        {left, right, "position approval-toast 1488,36"},
        {std::nullopt, right, "position approval-toast 3408,36"},
        {std::nullopt, std::nullopt, "position approval-toast 1488,36"},
    };
    f.shell.all_monitors = {left, right};
    for (const auto& c : cases) {
        f.shell.active = c.active;
        f.shell.primary = c.primary;
        ASSERT_TRUE(f.call("approval_toast_show", {{"payload", payload("r-1")}}));
        const auto all = ops();
        EXPECT_EQ(all[all.size() - 2], c.position);
    }
}

TEST_F(Toast, AToastWhoseMonitorIsUnpluggedComesBackOnOneThatRemains) {
    const Monitor left{0, 0, 1920, 1080, 1.0};
    const Monitor right{1920, 0, 1920, 1080, 1.0};
    f.shell.all_monitors = {left, right};
    f.shell.primary = left;
    f.shell.active = right;
    ASSERT_TRUE(f.shell.monitors_changed);
    f.shell.monitors_changed(); // no toast yet: nothing happens
    EXPECT_TRUE(ops().empty());

    ASSERT_TRUE(f.call("approval_toast_show", {{"payload", payload("r-1")}}));
    EXPECT_EQ(ops()[ops().size() - 2], "position approval-toast 3408,36");
    f.shell.all_monitors = {left};
    f.shell.active.reset();
    const auto before = ops().size();
    f.shell.monitors_changed();
    auto after = ops();
    EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()),
              (std::vector<std::string>{"size approval-toast 432x372",
                                        "position approval-toast 1488,36", "show approval-toast"}));

    // A toast the page has hidden stays hidden.
    ASSERT_TRUE(f.call("approval_toast_hide"));
    const auto hidden = ops().size();
    f.shell.monitors_changed();
    EXPECT_EQ(ops().size(), hidden);
}

TEST_F(Toast, WithoutMonitorsTheWindowKeepsItsPlace) {
    f.shell.primary.reset();
    f.shell.all_monitors.clear();
    ASSERT_TRUE(f.call("approval_toast_show", {{"payload", payload("r-1")}}));
    EXPECT_EQ(ops(),
              (std::vector<std::string>{"build approval-toast", "size approval-toast 432x372",
                                        "size approval-toast 432x372", "show approval-toast"}));
}

TEST_F(Toast, HideClearsThePayloadAndKeepsTheWindow) {
    auto hidden = f.call("approval_toast_hide"); // no window yet: nothing to hide
    ASSERT_TRUE(hidden) << hidden.error();
    EXPECT_TRUE(ops().empty());

    ASSERT_TRUE(f.call("approval_toast_show", {{"payload", payload("r-1")}}));
    ASSERT_TRUE(f.call("approval_toast_hide"));
    EXPECT_EQ(ops().back(), "hide approval-toast");
    EXPECT_TRUE(f.call("approval_toast_get")->is_null());
}

TEST_F(Toast, DoneAndOpenInboxRelayToEveryPage) {
    ASSERT_TRUE(f.call("approval_toast_show", {{"payload", payload("r-1")}}));
    f.shell.windows.insert("main");
    const auto ops_before = ops().size();

    auto done = f.call("approval_toast_done", {{"requestId", "r-1"}, {"decision", "approved"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->is_null());
    auto open = f.call("approval_toast_open_inbox", {{"requestId", "r-1"}});
    ASSERT_TRUE(open) << open.error();

    auto sent = events();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[1].label);
    EXPECT_EQ(sent[1].event, "approval-toast-done");
    EXPECT_EQ(sent[1].payload.dump(), R"({"decision":"approved","requestId":"r-1"})");
    EXPECT_FALSE(sent[2].label);
    EXPECT_EQ(sent[2].event, "approval-toast-open-inbox");
    EXPECT_EQ(sent[2].payload.dump(), R"({"requestId":"r-1"})");
    auto after = ops();
    EXPECT_EQ(std::vector<std::string>(after.begin() + ops_before, after.end()),
              (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    // Neither touches the stored payload.
    EXPECT_EQ(f.call("approval_toast_get")->at("item").at("request_id"), "r-1");
}

TEST_F(Toast, AWindowThatCannotBeBuiltFailsTheShowButKeepsThePayload) {
    f.shell.build_error = "no display";
    auto shown = f.call("approval_toast_show", {{"payload", payload("r-1")}});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "approval toast window: no display");
    EXPECT_TRUE(ops().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(f.call("approval_toast_get")->at("item").at("request_id"), "r-1");
}

TEST_F(Toast, APoisonedStateLock) {
    poison();
    auto shown = f.call("approval_toast_show", {{"payload", payload("r-1")}});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "toast state lock poisoned");
    EXPECT_TRUE(f.shell.built.empty());
    EXPECT_TRUE(events().empty());

    auto get = f.call("approval_toast_get");
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error(), "toast state lock poisoned");

    f.shell.windows.insert("approval-toast");
    auto hidden = f.call("approval_toast_hide");
    ASSERT_TRUE(hidden) << hidden.error();
    EXPECT_EQ(ops().back(), "hide approval-toast");
}

TEST_F(Toast, AMalformedPayloadIsRefusedBeforeAnythingIsStored) {
    for (const auto& bad : {json(-1), json(1.5), json(nullptr)}) {
        auto p = payload("r-1");
        p["quietMinutes"] = bad;
        auto shown = f.call("approval_toast_show", {{"payload", p}});
        EXPECT_FALSE(shown) << bad;
    }
    for (const auto& bad : {json(1.5), json("0"), json(std::int64_t{1} << 54)}) {
        auto p = payload("r-1");
        p["serverOffsetMs"] = bad;
        EXPECT_FALSE(f.call("approval_toast_show", {{"payload", p}})) << bad;
    }
    auto missing = payload("r-1");
    missing.erase("quietMinutes");
    EXPECT_FALSE(f.call("approval_toast_show", {{"payload", missing}}));
    EXPECT_TRUE(f.call("approval_toast_get")->is_null());
    EXPECT_TRUE(f.shell.built.empty());
}

// The broker's clock offset may be left out, and is negative when this
// computer's clock runs ahead.
TEST_F(Toast, ClockOffsetIsOptionalAndSigned) {
    auto p = payload("r-1");
    p["serverOffsetMs"] = -180'000;
    ASSERT_TRUE(f.call("approval_toast_show", {{"payload", p}}));
    EXPECT_EQ(f.call("approval_toast_get")->at("serverOffsetMs"), -180'000);
    ASSERT_TRUE(f.call("approval_toast_show", {{"payload", payload("r-2")}}));
    EXPECT_FALSE(f.call("approval_toast_get")->contains("serverOffsetMs"));
}

} // namespace
} // namespace kestrovan::app
