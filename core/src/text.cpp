#include "kestrovan/text.hpp"

#include "kestrovan/crypto.hpp"

#include <cstdint>
#include <string.h>

namespace kestrovan::text {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t cp; // kInvalid for an invalid subsequence
    std::size_t len;
};

// Decodes one code point at `i`. An invalid sequence consumes its maximal
// subpart (at least one byte), the unit of replacement in Unicode's
// recommended practice.
Decoded decode_one(std::string_view s, std::size_t i) {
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
        return {kInvalid, 1};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size())
            return {kInvalid, k};
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if (b < lo || b > hi)
            return {kInvalid, k};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, k};
}

} // namespace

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
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view s) {
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_one(s, i);
        if (d.cp == kInvalid || !is_unicode_space(d.cp)) {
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
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_one(s, i);
        const bool space = d.cp != kInvalid && is_unicode_space(d.cp);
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
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_one(bytes, i);
        if (d.cp == kInvalid)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(i, d.len));
        i += d.len;
    }
    return out;
}

void wipe(std::string& s) {
    crypto::secure_wipe(s.data(), s.size());
    s.clear();
}

} // namespace kestrovan::text
