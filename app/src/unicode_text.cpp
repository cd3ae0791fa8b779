/*
 * Counts, cuts and upper-cases UTF-8 text by whole characters, so that a cut does not fall inside
 * a multi-byte one. The three public functions step through the text with the same decode(), so
 * they agree on where a character ends, even in malformed input. Upper-casing treats ASCII
 * directly, then tries a rule for a Greek range and a table of multi-character results, and leaves
 * the rest to utf8proc.
 */
#include "unicode_text.hpp"

#include "kestrovan/text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utf8proc.h>

namespace kestrovan::app::unicode {
namespace {

// Decodes one UTF-8 character; a malformed or truncated one counts as U+FFFD
// over a single byte, so each malformed byte is one value of its own.
text::Utf8Char decode(std::string_view s, std::size_t i) {
    const auto c = text::decode_utf8(s, i);
    if (c.cp == text::kNotUtf8) {
        // A genuine U+FFFD in the text has the same code point but a length of 3, which lets
        // to_upper() tell the two apart.
        return {U'\uFFFD', 1};
    }
    return c;
}

// Four bytes hold the longest UTF-8 form. utf8proc returns the number of bytes written, 0 for an
// invalid code point, which then adds nothing.
void append_utf8(std::string& out, char32_t cp) {
    std::array<utf8proc_uint8_t, 4> buf{};
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf.data());
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

struct SpecialUpper {
    char32_t cp;
    std::array<char32_t, 3> to; // unused slots are 0
};

// The unconditional multi-character upper-case mappings that the one-to-one
// case tables cannot express (language-specific rules are not applied).
constexpr std::array<SpecialUpper, 54> kSpecialUpper{{
    {0x00DF, {0x0053, 0x0053, 0}},      {0x0149, {0x02BC, 0x004E, 0}},
    {0x01F0, {0x004A, 0x030C, 0}},      {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0}},
    {0x1E96, {0x0048, 0x0331, 0}},      {0x1E97, {0x0054, 0x0308, 0}},
    {0x1E98, {0x0057, 0x030A, 0}},      {0x1E99, {0x0059, 0x030A, 0}},
    {0x1E9A, {0x0041, 0x02BE, 0}},      {0x1F50, {0x03A5, 0x0313, 0}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}}, {0x1FB2, {0x1FBA, 0x0399, 0}},
    {0x1FB3, {0x0391, 0x0399, 0}},      {0x1FB4, {0x0386, 0x0399, 0}},
    {0x1FB6, {0x0391, 0x0342, 0}},      {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0}},      {0x1FC2, {0x1FCA, 0x0399, 0}},
    {0x1FC3, {0x0397, 0x0399, 0}},      {0x1FC4, {0x0389, 0x0399, 0}},
    {0x1FC6, {0x0397, 0x0342, 0}},      {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0}},      {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}}, {0x1FE4, {0x03A1, 0x0313, 0}},
    {0x1FE6, {0x03A5, 0x0342, 0}},      {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0}},      {0x1FF3, {0x03A9, 0x0399, 0}},
    {0x1FF4, {0x038F, 0x0399, 0}},      {0x1FF6, {0x03A9, 0x0342, 0}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0}},
    {0xFB00, {0x0046, 0x0046, 0}},      {0xFB01, {0x0046, 0x0049, 0}},
    {0xFB02, {0x0046, 0x004C, 0}},      {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0}},
    {0xFB06, {0x0053, 0x0054, 0}},      {0xFB13, {0x0544, 0x0546, 0}},
    {0xFB14, {0x0544, 0x0535, 0}},      {0xFB15, {0x0544, 0x053B, 0}},
    {0xFB16, {0x054E, 0x0546, 0}},      {0xFB17, {0x0544, 0x053D, 0}},
}};

// The first rule that matches ends the search. The fallback, utf8proc_toupper, returns the code
// point itself when it has no capital, so digits and symbols pass through unchanged.
void append_upper(std::string& out, char32_t cp) {
    // Greek letters with a subscript iota (U+1F80..U+1FAF): the capital
    // letter without it, followed by a capital iota.
    if (cp >= 0x1F80 && cp <= 0x1FAF) {
        // Clearing bit 3 folds the two halves of each row of 16 together. U+1F9D becomes 0x1F95,
        // so base is 0x15, row 0x10 and col 5, and the capital is 0x1F28 + 5 = U+1F2D.
        char32_t base = (cp & ~char32_t{0x8}) - 0x1F80;
        char32_t row = base & 0x30;
        char32_t col = base & 0x07;
        char32_t capital = (row == 0x00 ? 0x1F08 : row == 0x10 ? 0x1F28 : 0x1F68) + col;
        append_utf8(out, capital);
        append_utf8(out, 0x0399);
        return;
    }
    // Searched before the one-to-one mapping, which cannot yield several letters: U+FB03 becomes
    // F, F, I. Zero slots are skipped, so shorter results add no NUL bytes.
    auto it = std::find_if(kSpecialUpper.begin(), kSpecialUpper.end(),
                           [cp](const SpecialUpper& m) { return m.cp == cp; });
    if (it != kSpecialUpper.end()) {
        for (char32_t c : it->to) {
            if (c != 0) {
                append_utf8(out, c);
            }
        }
        return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
}

} // namespace

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        i += decode(s, i).len;
    }
    return n;
}

// Returns a view into `s`, valid only as long as its bytes are. An `n` beyond the end gives the
// whole text; "aßc" with n = 2 gives the first 3 bytes.
std::string_view scalar_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        i += decode(s, i).len;
    }
    return s.substr(0, i);
}

std::string to_upper(std::string_view s) {
    std::string out;
    // Only a first guess at the size: each malformed byte, for one, grows to the three bytes of
    // U+FFFD.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode(s, i);
        if (d.cp < 0x80) {
            char c = s[i];
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        } else if (d.cp == U'\uFFFD' && d.len == 1) {
            // Length 1 marks a malformed byte, so the output is valid UTF-8 at this place even
            // where the input was not.
            out.append("\xEF\xBF\xBD");
        } else {
            append_upper(out, d.cp);
        }
        i += d.len;
    }
    return out;
}

} // namespace kestrovan::app::unicode
