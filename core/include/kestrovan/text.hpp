#pragma once
// Small text helpers shared by the core modules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::text {

// What `decode_utf8` gives for an ill-formed sequence (no code point has it).
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

struct Utf8Char {
    char32_t cp;     // the code point, or kNotUtf8
    std::size_t len; // bytes read, at least 1
};

// Decodes the UTF-8 character at byte `i` (< s.size()). Overlong forms,
// surrogates and values above U+10FFFF are ill-formed. An ill-formed sequence
// reads its maximal subpart (at least one byte), the unit that Unicode's
// recommended practice replaces with one U+FFFD.
inline Utf8Char decode_utf8(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80)
        return {b0, 1};
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {kNotUtf8, 1};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size())
            return {kNotUtf8, k};
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if (b < lo || b > hi)
            return {kNotUtf8, k};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, k};
}

// True when every byte belongs to a well-formed UTF-8 character, as
// `decode_utf8` judges them.
bool is_utf8(std::string_view s);

// True for the Unicode White_Space code points.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space from UTF-8 text. Invalid
// bytes are not white space and stay.
std::string_view trim(std::string_view s);

// The pieces of UTF-8 text between runs of Unicode white space, without empty
// pieces. Invalid bytes are not white space.
std::vector<std::string_view> split_unicode_space(std::string_view s);

// Reads bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The value of one hexadecimal digit, either case; -1 for any other byte.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Text made safe to put between tags or inside a quoted attribute of HTML,
// XML or the notification servers' markup: the five reserved characters
// become references. The apostrophe is written "&#39;", which every one of
// those readers knows ("&apos;" is not HTML 4).
std::string escape_markup(std::string_view text);

// The one wipe of secret text (tokens, passwords, verifiers): overwrites the
// string's whole capacity, not only its size, with zeros in a way the
// compiler keeps, then empties it. Bytes past the size may still hold an
// earlier, longer value, or the text a move left behind in the short-string
// buffer. Raw byte buffers use crypto::secure_wipe.
void wipe(std::string& s);

} // namespace kestrovan::text
