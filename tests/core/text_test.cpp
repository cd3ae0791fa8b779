#include "kestrovan/text.hpp"

#include <algorithm>
#include <cstddef>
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
    for (const auto& c : cases) {
        EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
        // No input holds U+FFFD, so it is well-formed exactly when unchanged.
        EXPECT_EQ(text::is_utf8(c.in), c.in == c.out) << c.in;
    }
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

TEST(SplitUnicodeSpace, SplitsAtRunsOfAnyWhiteSpace) {
    using Pieces = std::vector<std::string_view>;
    const struct {
        std::string in;
        Pieces out;
    } cases[] = {
        {"GET /cb HTTP/1.1", {"GET", "/cb", "HTTP/1.1"}},
        {"  a \t\v\f b  ", {"a", "b"}},
        {"a\xC2\xA0"
         "b\xE2\x80\x83"
         "c\xC2\x85"
         "d",
         {"a", "b", "c", "d"}}, // NBSP, em space, NEL
        {"a\xE2\x80\x8B"
         "b",
         {"a\xE2\x80\x8B"
          "b"}}, // zero-width space is no separator
        {"a\x85"
         "b",
         {"a\x85"
          "b"}}, // a lone invalid byte is no separator
        {" \xE3\x80\x80 ", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::split_unicode_space(c.in), c.out) << c.in;
}

TEST(Wipe, ZeroesTheWholeBufferNotOnlyTheText) {
    // A secret that shrank (a trimmed token) keeps its earlier bytes past its
    // size; a moved-from short string may keep its text in the inline buffer.
    std::string shrunk(200, 's');
    shrunk.resize(10);
    std::string inline_text = "short";
    std::string moved_to = std::move(inline_text);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from buffer is the case
    for (std::string* s : {&shrunk, &inline_text}) {
        const char* buffer = s->data();
        const auto capacity = static_cast<std::ptrdiff_t>(s->capacity());
        text::wipe(*s);
        EXPECT_TRUE(s->empty());
        ASSERT_EQ(s->data(), buffer) << "the string kept its buffer";
        // Read through the buffer the string still owns.
        EXPECT_EQ(std::count(buffer, buffer + capacity, '\0'), capacity);
    }
}

TEST(EscapeMarkup, ShowsEveryTextAsTypedInHtmlXmlAndNotifications) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"<b>Tom & \"Jerry\"</b> isn't",
         "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; isn&#39;t"},
        {"&amp;", "&amp;amp;"}, // an entity the text spells is text too
        {"plain \xC2\xB7 text", "plain \xC2\xB7 text"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::escape_markup(c.in), c.out) << c.in;
}

TEST(HexDigit, ReadsBothCasesAndNothingElse) {
    EXPECT_EQ(text::hex_digit('0'), 0);
    EXPECT_EQ(text::hex_digit('9'), 9);
    EXPECT_EQ(text::hex_digit('a'), 10);
    EXPECT_EQ(text::hex_digit('F'), 15);
    for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'})
        EXPECT_EQ(text::hex_digit(c), -1) << c;
}

} // namespace
