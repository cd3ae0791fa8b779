/*
 * Checks base64url encoding and decoding against fixed vectors, the - and _ alphabet, and texts
 * the decoder must refuse.
 */
#include "kestrovan/base64url.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;

TEST(Base64Url, Rfc4648VectorsWithoutPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(base64url::encode(plain), encoded);
        auto back = base64url::decode(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
}

TEST(Base64Url, UsesUrlSafeAlphabet) {
    const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64url::encode(bytes), "-_-_");
}

TEST(Base64Url, RejectsNonCanonicalText) {
    // "Zh" fails on leftover bits: one byte fills only two bits of the second character, so its
    // last four must be zero, as in g (100000) but not h (100001).
    for (std::string_view bad : {"Zg==", "Zm9v+A", "Zm9v/A", "Zh", "Zm9", "Z", "Zm9 v", "Zm9vY"}) {
        EXPECT_FALSE(base64url::decode(bad)) << bad;
    }
}
