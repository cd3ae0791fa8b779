#include "kestrovan/platform/webui.hpp"

#include <gtest/gtest.h>

namespace {

using kestrovan::platform::ui_relative_path;

TEST(UiPaths, RequestPathsMapInsideTheUiFolderOnly) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/?token=abc&window=approval-toast", "index.html"},
        {"/assets/index-1a2b.js", "assets/index-1a2b.js"},
        {"//assets/./app.css#x", "assets/app.css"},
        {"/../etc/passwd", std::nullopt},
        {"/assets/../../secret", std::nullopt},
        {"/assets\\..\\x", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ui_relative_path(input), expected) << input;
    }
}

TEST(UiPaths, TheEmbeddedUiHasItsPageWithTheRightType) {
    auto page = kestrovan::platform::find_ui_asset("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime, "text/html; charset=utf-8");
    EXPECT_FALSE(page->bytes.empty());
    EXPECT_FALSE(kestrovan::platform::find_ui_asset("/no-such-file.js"));
}

} // namespace
