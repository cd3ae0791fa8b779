#include "kestrovan/canonical.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <utf8proc.h>
#include <vector>

namespace kestrovan::canonical {
namespace {

// True for code points that are certain to be unchanged by NFC and never
// combine with a neighbour: everything below the combining diacritical marks,
// CJK unified ideographs and precomposed Hangul syllables. Text made only of
// these is already normalised, which spares the normaliser's allocation.
constexpr bool nfc_stable(char32_t cp) {
    return cp < 0x300 || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3);
}

// True when `text` is certainly in NFC without running the normaliser.
bool quick_nfc(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        char32_t cp;
        int len;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else {
            return false; // four-byte sequences and invalid bytes: slow path
        }
        if (end - p < len)
            return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (!nfc_stable(cp))
            return false;
        p += len;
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

// Writes `text` (already normalised) as a JSON string literal.
void write_literal(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kPlain[c])
            continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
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
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void write_string(std::string_view text, std::string& out) {
    if (quick_nfc(text))
        write_literal(text, out);
    else
        write_literal(normalize_nfc(text), out);
}

template <typename Json> void write_value(const Json& value, std::string& out);

template <typename Json> void write_object(const Json& value, std::string& out) {
    if (value.empty()) {
        out += "{}";
        return;
    }
    // Normalise the keys; when none changes and the container already keeps
    // byte order (nlohmann::json's std::map), the members can be written as
    // they are.
    struct Member {
        std::string_view key;   // the source key when already in NFC
        std::string normalised; // otherwise its NFC form
        const Json* value;
        std::string_view name() const { return normalised.empty() ? key : normalised; }
    };
    std::vector<Member> members;
    members.reserve(value.size());
    bool changed = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (quick_nfc(key)) {
            members.push_back({key, {}, &it.value()});
        } else {
            std::string n = normalize_nfc(key);
            changed = changed || n != key;
            members.push_back({{}, std::move(n), &it.value()});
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
        write_literal(m.name(), out);
        out += ':';
        write_value(*m.value, out);
    }
    out += '}';
}

template <typename Json> void write_value(const Json& value, std::string& out) {
    using nlohmann::detail::value_t;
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
        // The JSON writer's own shortest round-trip form, so a number reads
        // the same here as everywhere else the system writes it.
        out += value.dump();
        break;
    case value_t::string:
        write_string(value.template get_ref<const std::string&>(), out);
        break;
    case value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ',';
            first = false;
            write_value(element, out);
        }
        out += ']';
        break;
    }
    case value_t::object:
        write_object(value, out);
        break;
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
}

} // namespace

std::string normalize_nfc(std::string_view text) {
    if (quick_nfc(text))
        return std::string(text);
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

void write_canonical(const nlohmann::json& value, std::string& out) {
    write_value(value, out);
}
void write_canonical(const nlohmann::ordered_json& value, std::string& out) {
    write_value(value, out);
}

std::string canonical_json(const nlohmann::json& value) {
    std::string out;
    write_canonical(value, out);
    return out;
}
std::string canonical_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_canonical(value, out);
    return out;
}

} // namespace kestrovan::canonical
