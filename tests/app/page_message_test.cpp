// The envelope pages wrap their calls in.
#include "kestrovan/app/page_message.hpp"

#include <gtest/gtest.h>

namespace kestrovan::app {
namespace {

TEST(PageMessage, ReadsTheCallAndRefusesMalformedEnvelopesWithOneText) {
    auto full =
        parse_page_message(R"({"cmd":"user_me","args":{"origin":"https://b"},"window":"w"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->cmd, "user_me");
    EXPECT_EQ(full->args, (nlohmann::json{{"origin", "https://b"}}));
    EXPECT_EQ(full->window, "w");

    // Absent or null args are an empty object; absent or null window is none.
    for (const char* text : {R"({"cmd":"x"})", R"({"cmd":"x","args":null,"window":null})"}) {
        auto bare = parse_page_message(text);
        ASSERT_TRUE(bare) << text;
        EXPECT_EQ(bare->args, nlohmann::json::object()) << text;
        EXPECT_FALSE(bare->window) << text;
    }

    const std::string envelope = R"(expected {"cmd": NAME, "args": {...}})";
    const struct {
        const char* text;
        std::string error;
    } refused[] = {
        {"", envelope},
        {"not json", envelope},
        {"[]", envelope},
        {R"({"args":{}})", envelope},
        {R"({"cmd":7})", envelope},
        {R"({"cmd":"x","args":[]})", "args must be a JSON object"},
        {R"({"cmd":"x","args":"{}"})", "args must be a JSON object"},
        {R"({"cmd":"x","window":1})", "window must be a text"},
    };
    for (const auto& c : refused) {
        auto r = parse_page_message(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// The envelope is read with the depth limit of every JSON text from outside:
// a deep argument is refused here, before anything copies it (a 40,000-deep
// `items` array crashed the UI process).
TEST(PageMessage, RefusesNestingDeeperThanTheReaderAccepts) {
    const std::string deep = std::string(40000, '[') + std::string(40000, ']');
    auto r =
        parse_page_message(R"({"cmd":"tray_set_pending_items","args":{"items":)" + deep + "}}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "JSON nested deeper than 128 levels at byte 175");

    // At the limit the envelope is read; the argument rules decide further.
    const std::string at_limit = std::string(126, '[') + std::string(126, ']');
    EXPECT_TRUE(parse_page_message(R"({"cmd":"x","args":{"a":)" + at_limit + "}}"));
}

// The arguments of a call may hold a password or a token: every text in
// them, however deep, is emptied, and nothing else changes shape.
TEST(PageMessage, WipesEveryTextOfTheArguments) {
    auto r = parse_page_message(
        R"({"cmd":"user_change_password","args":{"currentPassword":"old-secret",)"
        R"("nested":{"list":["tok",{"deep":"credential"}],"n":3,"b":true,"z":null}}})");
    ASSERT_TRUE(r) << r.error();
    wipe_texts(r->args);
    EXPECT_EQ(
        r->args.dump(),
        R"({"currentPassword":"","nested":{"b":true,"list":["",{"deep":""}],"n":3,"z":null}})");
    EXPECT_EQ(r->cmd, "user_change_password");
}

} // namespace
} // namespace kestrovan::app
