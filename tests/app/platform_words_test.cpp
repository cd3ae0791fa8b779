// The words this build shows name no other system's computer or sign-in.
#include "kestrovan/app/platform_words.hpp"

#include <gtest/gtest.h>

namespace kestrovan::app {
namespace {

TEST(PlatformWords, TheLinuxBuildNamesNeitherTheMacNorItsSignIn) {
    const std::vector<std::pair<std::string_view, std::string_view>> texts = {
        {"presence_unavailable", kWords.presence_unavailable},
    };
    for (const auto& [name, text] : texts) {
        for (std::string_view word : {"Mac", "Touch ID", "Hello"}) {
            EXPECT_EQ(text.find(word), std::string_view::npos) << name << ": " << text;
        }
        EXPECT_FALSE(text.empty()) << name;
    }
    // The macOS words are kept for a build there.
    EXPECT_NE(kMacWords.presence_unavailable.find("Touch ID"), std::string_view::npos);
}

} // namespace
} // namespace kestrovan::app
