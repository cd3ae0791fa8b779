// Canonical JSON on arbitrary text: whatever parses has one canonical form,
// that form reads back to the same value (up to Unicode normalisation), is a
// fixed point, and agrees byte for byte with the small writer below, which
// follows the rules independently of the optimised one.
#include "kestrovan/canonical.hpp"
#include "kestrovan/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utf8proc.h>
#include <vector>

namespace {

using nlohmann::json;

// The abort is what makes the fuzzer record the input as a failure.
[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "canonical: %s: %s\n", what, detail.c_str());
    std::abort();
}

// NFC form of the text, NULs included. A text with NULs is cut at each one and the pieces go
// through this function again: "a", NUL, "b" becomes nfc("a") + NUL + nfc("b").
std::string nfc(const std::string& text) {
    utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
    if (out == nullptr || text.find('\0') != std::string::npos) {
        // utf8proc_NFC stops at NUL; normalise the pieces between NULs.
        std::free(out);
        std::string result;
        std::size_t start = 0;
        for (;;) {
            const std::size_t nul = text.find('\0', start);
            // For the last piece nul is npos, so the count is huge and substr cuts it at the end
            // of the text.
            result += nfc(text.substr(start, nul - start));
            if (nul == std::string::npos)
                return result;
            result += '\0';
            start = nul + 1;
        }
    }
    std::string result(reinterpret_cast<char*>(out));
    std::free(out);
    return result;
}

void reference_string(const std::string& text, std::string& out) {
    out += '"';
    // Unsigned, so that bytes from 0x80 up are not taken for negative numbers and escaped as
    // control characters below.
    for (const unsigned char c : nfc(text)) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// A double as the canonical form writes it, found another way: the fewest
// significant digits that printf rounds to and strtod reads back exactly, then
// plain or exponent form, whichever is shorter (plain on a tie).
void reference_double(double v, std::string& out) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Negative zero compares equal to zero, so it loses its sign here.
    if (v == 0) {
        out += '0';
        return;
    }
    char buf[64];
    // Up to 2^53 each whole number is exact in a double and is written as a plain integer, so
    // 100.0 gives 100 and skips the comparison of lengths below.
    if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        out += buf;
        return;
    }
    // Precision counts the digits after the first, so this tries 1 to 17 significant digits; 17
    // are enough for any double to read back exactly. For 1.5, "2e+00" fails and "1.5e+00"
    // matches.
    for (int precision = 0; precision < 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    const std::string sci = buf;
    const auto e = sci.find('e');
    // The digits alone, without sign and point: "-1.5e+00" gives "15".
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (sci[i] >= '0' && sci[i] <= '9')
            digits += sci[i];
    // Reading the exponent as a number drops its plus sign and leading zeros: "e-07" becomes -7.
    const int exponent = std::atoi(sci.c_str() + e + 1);
    const int n = static_cast<int>(digits.size());
    const std::string sign = v < 0 ? "-" : "";
    // For 1e-7 this gives "1e-7", shorter than the plain "0.0000001", so it wins. For 0.01 both
    // "1e-2" and "0.01" have four characters, and plain is taken.
    std::string exp_form = sign + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") +
                           "e" + std::to_string(exponent);
    std::string plain = sign;
    // The exponent places the point: after all digits with zeros to fill (digits 1, exponent 20: 1
    // and 20 zeros), among them (125, exponent 0: 1.25), or before them (1, exponent -3: 0.001).
    if (exponent >= n - 1)
        plain += digits + std::string(static_cast<std::size_t>(exponent - n + 1), '0');
    else if (exponent >= 0)
        plain += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                 digits.substr(static_cast<std::size_t>(exponent) + 1);
    else
        plain += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    out += plain.size() <= exp_form.size() ? plain : exp_form;
}

// Writes the value and all it holds without any whitespace, appending to out. It must not share
// code with canonical_json, since the comparison of the two is worth something only while they are
// separate.
void reference(const json& value, std::string& out) {
    switch (value.type()) {
    case json::value_t::object: {
        // Keys by their NFC bytes; keys equal after normalisation keep the
        // container's (byte) order.
        std::vector<std::pair<std::string, const json*>> members;
        for (const auto& [key, member] : value.items())
            members.emplace_back(nfc(key), &member);
        // std::string compares its bytes as unsigned, so non-ASCII keys sort after ASCII ones. The
        // stable sort is what keeps keys with equal NFC forms in container order.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i)
                out += ',';
            // The key is normalised a second time in there, which changes nothing, as NFC of NFC
            // text is the same text.
            reference_string(members[i].first, out);
            out += ':';
            reference(*members[i].second, out);
        }
        out += '}';
        break;
    }
    case json::value_t::array:
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i)
                out += ',';
            reference(value[i], out);
        }
        out += ']';
        break;
    case json::value_t::string:
        reference_string(value.get<std::string>(), out);
        break;
    case json::value_t::number_float:
        reference_double(value.get<double>(), out);
        break;
    default:
        // Integers, booleans and null. Floats must not get here: dump would write 1.0 as "1.0",
        // where the canonical form has "1".
        out += value.dump();
    }
}

// True when some object holds two keys that are equal after NFC: both are
// kept in the canonical form, but reading it back keeps only one.
bool keys_collide(const json& value) {
    // An object with both "é" as one code point and "e" followed by a combining accent is such a
    // case. Members are searched too, so a collision at any depth counts.
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [key, member] : value.items()) {
            keys.push_back(nfc(key));
            if (keys_collide(member))
                return true;
        }
        // Sorting puts equal keys side by side, which adjacent_find needs.
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }
    if (value.is_array())
        return std::any_of(value.begin(), value.end(), keys_collide);
    return false;
}

// True when NFC would change no key and no string at any depth. Only then can the value read back
// be expected to equal the original one.
bool normalised(const json& value) {
    if (value.is_string())
        return nfc(value.get<std::string>()) == value.get<std::string>();
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            if (nfc(key) != key || !normalised(member))
                return false;
    }
    if (value.is_array())
        return std::all_of(value.begin(), value.end(), normalised);
    return true;
}

} // namespace

// Text that the parser refuses ends the run early; anything it accepts must pass each check below.
// The order matters: the comparison with the reference writer holds for every parsed value, while
// the later checks need inputs without colliding keys, and the last one needs normalised text as
// well.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = kestrovan::json_text::parse(text);
    if (!value)
        return 0;
    auto canonical = kestrovan::canonical::canonical_json(*value);
    if (!canonical)
        fail("no canonical form within the depth limit", canonical.error());
    std::string expected;
    reference(*value, expected);
    if (*canonical != expected)
        fail("differs from the reference writer", *canonical + " vs " + expected);
    auto again = kestrovan::json_text::parse(*canonical);
    if (!again)
        fail("canonical form does not parse", again.error());
    // With colliding keys the value read back has fewer members, so its canonical form rightly
    // differs from the first.
    if (keys_collide(*value))
        return 0;
    auto twice = kestrovan::canonical::canonical_json(*again);
    if (!twice || *twice != *canonical)
        fail("not idempotent", *canonical);
    // A float such as 1.0 comes back as the integer 1; the JSON library compares numbers by value,
    // so that still counts as equal.
    if (normalised(*value) && *again != *value)
        fail("reads back to another value", *canonical);
    return 0;
}
