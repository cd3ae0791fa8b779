#include "kestrovan/canonical.hpp"

#include "kestrovan/json_text.hpp"
#include "kestrovan/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utf8proc.h>
#include <utility>
#include <vector>

namespace kestrovan::canonical {
namespace {

// Code points below U+20000 (the Basic Multilingual Plane and the plane of
// emoji and historic scripts) that cannot change under NFC
// and never combine with a neighbour: canonical combining class 0, their own
// NFC form, and not the last part of any canonical decomposition (so nothing
// before them can compose with them). Text made only of these is already
// normalised, which spares the normaliser's decoding and allocation. The set
// is derived once from the normaliser's own data, so it always agrees with it.
class StableSet {
public:
    StableSet() : stable_(kLimit, false) {
        std::vector<bool> second(kLimit, false);
        utf8proc_int32_t buf[32];
        int boundclass = 0;
        // Canonical decompositions only exist below U+30000.
        for (utf8proc_int32_t cp = 0; cp < 0x30000; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue;
            const auto n = utf8proc_decompose_char(cp, buf, 32, UTF8PROC_DECOMPOSE, &boundclass);
            if (n >= 2 && n <= 32 && buf[n - 1] < kLimit)
                second[static_cast<std::size_t>(buf[n - 1])] = true;
        }
        for (utf8proc_int32_t cp = 0; cp < kLimit; ++cp) {
            if ((cp >= 0xD800 && cp <= 0xDFFF) || second[static_cast<std::size_t>(cp)] ||
                utf8proc_get_property(cp)->combining_class != 0)
                continue;
            const auto n = utf8proc_decompose_char(cp, buf, 32, UTF8PROC_DECOMPOSE, &boundclass);
            stable_[static_cast<std::size_t>(cp)] = (n == 1 && buf[0] == cp) || single_is_nfc(cp);
        }
    }
    bool contains(char32_t cp) const { return cp < kLimit && stable_[cp]; }

private:
    static constexpr utf8proc_int32_t kLimit = 0x20000;
    static bool single_is_nfc(utf8proc_int32_t cp) {
        utf8proc_uint8_t in[4];
        const auto len = utf8proc_encode_char(cp, in);
        utf8proc_uint8_t* out = nullptr;
        const auto n = utf8proc_map(
            in, len, &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
        const bool same = n == len && std::equal(in, in + len, out);
        std::free(out);
        return same;
    }
    std::vector<bool> stable_;
};

const StableSet& stable_set() {
    static const StableSet set;
    return set;
}

// True for a character that is certainly unchanged by NFC whatever its
// neighbours. Everything below the combining diacritical marks is; the table
// is only needed (and built) beyond that.
inline bool stable_char(char32_t cp, const StableSet*& set) {
    if (cp < 0x300)
        return true;
    if (set == nullptr)
        set = &stable_set();
    return set->contains(cp);
}

// True when `text` is certainly in NFC without running the normaliser.
bool quick_nfc(std::string_view text) {
    const StableSet* set = nullptr;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto c = text::decode_utf8(text, i);
        if (c.cp == text::kNotUtf8 || !stable_char(c.cp, set))
            return false;
        i += c.len;
    }
    return true;
}

// Bytes that can be copied into a string literal unchanged.
constexpr std::array<bool, 256> make_plain_table() {
    std::array<bool, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[i] = i >= 0x20 && i != '"' && i != '\\';
    return t;
}
constexpr auto kPlain = make_plain_table();

// True when all eight bytes of `w` are ASCII that needs no escape: no high
// bit, nothing below 0x20, no quote, no backslash (word-at-a-time tests).
inline bool plain_ascii8(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t quote = (q - kOnes) & ~q;
    const std::uint64_t backslash = (b - kOnes) & ~b;
    return ((w | below_space | quote | backslash) & kHigh) == 0;
}

void write_escape(unsigned char c, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    case 0x08:
        out += "\\b";
        break;
    case 0x09:
        out += "\\t";
        break;
    case 0x0A:
        out += "\\n";
        break;
    case 0x0C:
        out += "\\f";
        break;
    case 0x0D:
        out += "\\r";
        break;
    default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
    }
    }
}

// Appends `text` as a JSON string literal. With `CheckNfc`, gives up when a
// character might change under NFC: `out` is restored and false returned.
template <bool CheckNfc> bool write_literal(std::string_view text, std::string& out) {
    const std::size_t mark = out.size();
    out += '"';
    const char* data = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0, run = 0;
    [[maybe_unused]] const StableSet* set = nullptr;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            if (plain_ascii8(w)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (kPlain[c] && (!CheckNfc || c < 0x80)) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.append(data + run, i - run);
            write_escape(c, out);
            run = ++i;
            continue;
        }
        if constexpr (CheckNfc) {
            // Decode one character; anything but a stable character sends
            // the text through the normaliser.
            const auto decoded = text::decode_utf8(text, i);
            if (decoded.cp == text::kNotUtf8 || !stable_char(decoded.cp, set)) {
                out.resize(mark);
                return false;
            }
            i += decoded.len;
        }
    }
    out.append(data + run, n - run);
    out += '"';
    return true;
}

std::string run_nfc(std::string_view text);

void write_string(std::string_view text, std::string& out) {
    if (!write_literal<true>(text, out))
        write_literal<false>(run_nfc(text), out);
}

// Writes a double as the shortest text that reads back to the same double.
// A double holding an integer of at most 2^53 (every one of them exact) is
// written as that integer, so 2.0 signs like 2 and -0.0 like 0. Otherwise the
// shortest round-trip digits, in plain or exponent form, whichever is
// shorter, the plain one on a tie; the exponent has no plus sign and no
// leading zeros. Values JSON cannot hold (NaN, infinities) are written as
// null, as the JSON library does.
void write_double(double v, std::string& out) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    constexpr double kExactIntegers = 9007199254740992.0; // 2^53
    if (std::trunc(v) == v && std::fabs(v) <= kExactIntegers) {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
        out.append(buf, res.ptr);
        return;
    }
    // The shortest digits, as "-d.ddde-XX": at most 17 digits.
    char sci[40];
    const auto end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* e = std::find(sci, end, 'e');
    std::string digits;
    for (const char* c = sci; c != e; ++c)
        if (*c >= '0' && *c <= '9')
            digits += *c;
    int exponent = 0;
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
    const std::string sign = v < 0 ? "-" : "";
    const auto n = static_cast<int>(digits.size());

    std::string exp_form = sign + digits.substr(0, 1);
    if (n > 1)
        exp_form += "." + digits.substr(1);
    exp_form += "e" + std::to_string(exponent);

    std::string plain = sign;
    if (exponent >= n - 1)
        plain += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
    else if (exponent >= 0)
        plain += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                 digits.substr(static_cast<std::size_t>(exponent) + 1);
    else
        plain += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;

    out += plain.size() <= exp_form.size() ? plain : exp_form;
}

// Both writers return false, with `out` partly written, when the value nests
// deeper than json_text::kMaxDepth; `depth` counts the containers around it.
template <typename Json> bool write_value(const Json& value, std::size_t depth, std::string& out);

template <typename Json> bool write_object(const Json& value, std::size_t depth, std::string& out) {
    const auto& object = value.template get_ref<const typename Json::object_t&>();
    if (object.empty()) {
        out += "{}";
        return true;
    }
    if constexpr (std::is_same_v<Json, nlohmann::json>) {
        // The container already holds its members in byte order of the keys;
        // as long as every key is certainly in NFC they are written as they
        // are. Otherwise start over on the general path below.
        const std::size_t mark = out.size();
        out += '{';
        bool first = true;
        bool stable = true;
        for (const auto& [key, member] : object) {
            if (!first)
                out += ',';
            first = false;
            if (!write_literal<true>(key, out)) {
                stable = false;
                break;
            }
            out += ':';
            if (!write_value(member, depth, out))
                return false;
        }
        if (stable) {
            out += '}';
            return true;
        }
        out.resize(mark);
    }
    struct Member {
        std::string_view key;   // the source key when already in NFC
        std::string normalised; // otherwise its NFC form
        const Json* value;
        std::string_view name() const { return normalised.empty() ? key : normalised; }
    };
    std::vector<Member> members;
    members.reserve(object.size());
    bool changed = false;
    for (const auto& [key, member] : object) {
        if (quick_nfc(key)) {
            members.push_back({key, {}, &member});
        } else {
            std::string n = normalize_nfc(key);
            changed = changed || n != key;
            members.push_back({{}, std::move(n), &member});
        }
    }
    constexpr bool kSortedContainer = std::is_same_v<Json, nlohmann::json>;
    if (!kSortedContainer || changed) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.name() < b.name(); });
    }
    out += '{';
    bool first = true;
    for (const Member& m : members) {
        if (!first)
            out += ',';
        first = false;
        write_literal<false>(m.name(), out);
        out += ':';
        if (!write_value(*m.value, depth, out))
            return false;
    }
    out += '}';
    return true;
}

template <typename Json> bool write_value(const Json& value, std::size_t depth, std::string& out) {
    using nlohmann::detail::value_t;
    if ((value.is_array() || value.is_object()) && ++depth > json_text::kMaxDepth)
        return false;
    switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
        out += "null";
        break;
    case value_t::boolean:
        out += value.template get<bool>() ? "true" : "false";
        break;
    case value_t::number_integer:
    case value_t::number_unsigned: {
        char buf[24];
        auto res = value.type() == value_t::number_integer
                       ? std::to_chars(buf, buf + sizeof buf, value.template get<std::int64_t>())
                       : std::to_chars(buf, buf + sizeof buf, value.template get<std::uint64_t>());
        out.append(buf, res.ptr);
        break;
    }
    case value_t::number_float:
        write_double(value.template get<double>(), out);
        break;
    case value_t::string:
        write_string(value.template get_ref<const std::string&>(), out);
        break;
    case value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value.template get_ref<const typename Json::array_t&>()) {
            if (!first)
                out += ',';
            first = false;
            if (!write_value(element, depth, out))
                return false;
        }
        out += ']';
        break;
    }
    case value_t::object:
        return write_object(value, depth, out);
    case value_t::binary: {
        // Not produced from JSON text; written as its byte array so the
        // writer stays total.
        out += '[';
        bool first = true;
        for (auto b : value.get_binary()) {
            if (!first)
                out += ',';
            first = false;
            out += std::to_string(b);
        }
        out += ']';
        break;
    }
    }
    return true;
}

} // namespace

namespace {
// The normaliser proper; text that is not UTF-8 comes back unchanged.
std::string run_nfc(std::string_view text) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t len =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (len < 0)
        return std::string(text);
    std::string result(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(len));
    std::free(mapped);
    return result;
}
} // namespace

std::string normalize_nfc(std::string_view text) {
    return quick_nfc(text) ? std::string(text) : run_nfc(text);
}

namespace {
template <typename Json>
std::expected<void, std::string> write_bounded(const Json& value, std::string& out) {
    if (!write_value(value, 0, out))
        return std::unexpected("JSON nested deeper than " + std::to_string(json_text::kMaxDepth) +
                               " levels");
    return {};
}
template <typename Json> std::expected<std::string, std::string> to_canonical(const Json& value) {
    std::string out;
    if (auto written = write_bounded(value, out); !written)
        return std::unexpected(std::move(written.error()));
    return out;
}
} // namespace

std::expected<void, std::string> write_canonical(const nlohmann::json& value, std::string& out) {
    return write_bounded(value, out);
}
std::expected<void, std::string> write_canonical(const nlohmann::ordered_json& value,
                                                 std::string& out) {
    return write_bounded(value, out);
}

std::expected<std::string, std::string> canonical_json(const nlohmann::json& value) {
    return to_canonical(value);
}
std::expected<std::string, std::string> canonical_json(const nlohmann::ordered_json& value) {
    return to_canonical(value);
}

} // namespace kestrovan::canonical
