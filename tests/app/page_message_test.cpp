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

} // namespace
} // namespace kestrovan::app
