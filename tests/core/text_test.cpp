#include "kestrovan/text.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + kFffd + "b"},
        {"\x80\x80", kFffd + kFffd}, // lone continuation bytes
        {"\xE2\x82", kFffd},         // truncated at the end
        {"\xE2\x82"
         "A",
         kFffd + "A"},                                       // truncated before ASCII
        {"\xC0\x80", kFffd + kFffd},                         // overlong
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},             // surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd}, // above U+10FFFF
        {"\xF0\x9F\x98", kFffd},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"  id-1 \t\r\n", "id-1"},
        {" \xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8", "x y"}, // NBSP, ideographic space, line separator
        {" \n\t ", ""},
        {"", ""},
        {"\xFF ", "\xFF"}, // invalid bytes are not white space
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"}, // zero-width space is not White_Space
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

} // namespace
