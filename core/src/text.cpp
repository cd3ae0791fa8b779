/*
 * Walks byte strings as UTF-8, one decoded unit at a time, to trim, split, check and repair text;
 * escaping markup and wiping a string work on plain bytes. The loops share one pattern: decode at
 * i, then step on by the length the decoder gave. Trimming, splitting and repairing carry on past
 * malformed bytes, so that length must be at least 1 for those too, or they would never end.
 * Trimming and splitting return views into the caller's buffer, which must outlive them.
 */
#include "kestrovan/text.hpp"

#include "kestrovan/crypto.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::text {

bool is_unicode_space(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // The range stops before U+200B, so a zero width space counts as text.
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_utf8(s, i);
        if (d.cp == kNotUtf8)
            return false;
        i += d.len;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    // first == s.size() stands for "no text seen yet"; no real index can have that value, since i
    // stays below the size.
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_utf8(s, i);
        // Malformed bytes count as text, so they are kept. For " a b " the text units are at 1 and
        // 3, giving first = 1, last = 4 and the result "a b".
        if (d.cp == kNotUtf8 || !is_unicode_space(d.cp)) {
            if (first == s.size())
                first = i;
            last = i + d.len;
        }
        i += d.len;
    }
    if (first == s.size())
        return s.substr(s.size());
    return s.substr(first, last - first);
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    // npos means "not inside a piece". Runs of spaces therefore give no empty pieces: "a  b"
    // yields "a" from 0 and "b" from 3.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_utf8(s, i);
        const bool space = d.cp != kNotUtf8 && is_unicode_space(d.cp);
        if (space && start != std::string_view::npos) {
            pieces.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += d.len;
    }
    if (start != std::string_view::npos)
        pieces.push_back(s.substr(start));
    return pieces;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Exact for valid input; each replacement character takes three bytes, so malformed input may
    // grow past this.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_utf8(bytes, i);
        if (d.cp == kNotUtf8)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(i, d.len));
        i += d.len;
    }
    return out;
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte cannot split a character, since multi-byte UTF-8 has no ASCII bytes in
    // it. A single pass also keeps the added ampersands from being escaped again: "a<b" becomes
    // "a&lt;b".
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void wipe(std::string& s) {
    // Growing to the capacity never reallocates, and makes every byte of the
    // buffer part of the string, so all of it may be written.
    s.resize(s.capacity());
    crypto::secure_wipe(s.data(), s.size());
    // Must come after the wipe: clearing first would leave a size of 0 and nothing to overwrite.
    s.clear();
}

} // namespace kestrovan::text
