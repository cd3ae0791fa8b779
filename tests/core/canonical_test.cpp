#include "kestrovan/canonical.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <utf8proc.h>

using namespace kestrovan;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {
// Decomposed and composed forms of "é" and of the Hangul syllable "각".
const std::string kEDecomposed = "e\xCC\x81";
const std::string kEComposed = "\xC3\xA9";
} // namespace

TEST(CanonicalJson, RulesByValueType) {
    const std::pair<json, std::string> cases[] = {
        {nullptr, "null"},
        {true, "true"},
        {false, "false"},
        {2, "2"},
        {-7, "-7"},
        {0, "0"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {json::array(), "[]"},
        {json::object(), "{}"},
        {json::array({3, 1, 2, json::array({"x"})}), "[3,1,2,[\"x\"]]"},
        // escapes: quote, backslash, the five short control escapes, other
        // controls as lowercase \u00XX; slash and DEL raw
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"tab\t\x01", "\"tab\\t\\u0001\""},
        {std::string("\x00\x1f\x0b", 3), "\"\\u0000\\u001f\\u000b\""},
        {"/\x7f", "\"/\x7f\""},
        // non-ASCII is raw UTF-8, composed to NFC
        {kEComposed, "\"" + kEComposed + "\""},
        {kEDecomposed, "\"" + kEComposed + "\""},
        {"\xE1\x84\x80\xE1\x85\xA1", "\"\xEA\xB0\x80\""},           // jamo L+V -> U+AC00
        {"\xEA\xB0\x80\xE1\x86\xA8", "\"\xEA\xB0\x81\""},           // syllable + T -> U+AC01
        {std::string("e\xCC\x81\x00x", 5), "\"\xC3\xA9\\u0000x\""}, // NUL inside composed text
        {"\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80",
         "\"\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80\""},
        {"\xFF", "\"\xFF\""}, // not UTF-8: written unchanged rather than lost
        // objects: byte-order keys, prefixes first, nested objects sorted,
        // no white space
        {json::parse(R"({"b":1,"a":2,"ab":3})"), R"({"a":2,"ab":3,"b":1})"},
        {json::parse(R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":null,"B":[]})"),
         R"({"B":[],"a":null,"z":{"x":[{"c":2,"d":1}],"y":1}})"},
        // a decomposed key sorts by its composed bytes (C3 A9 > "f")
        {json{{kEDecomposed, kEDecomposed}, {"f", 1}},
         "{\"f\":1,\"" + kEComposed + "\":\"" + kEComposed + "\"}"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(canonical::canonical_json(value), expected) << value.dump();
}

// Floating-point values: the shortest text that reads back to the same
// double, never the JSON library's "2.0". Doubles that hold an integer the
// integer writer could also have written (|x| <= 2^53) read as that integer;
// exponents carry no plus sign and no leading zeros; of two equally short
// forms the plain one wins.
TEST(CanonicalJson, FloatingPointShortestForm) {
    const std::pair<double, std::string> cases[] = {
        {2.0, "2"},
        {-7.0, "-7"},
        {0.0, "0"},
        {-0.0, "0"}, // no negative zero, as for integers
        {9007199254740992.0, "9007199254740992"},
        {-9007199254740992.0, "-9007199254740992"},
        {18014398509481984.0, "18014398509481984"}, // 2^54: plain is shorter
        {1e20, "1e20"},
        {1e300, "1e300"},
        {1.5, "1.5"},
        {-0.25, "-0.25"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0015, "0.0015"}, // ties with 1.5e-3: plain
        {0.00015, "1.5e-4"},
        {1.5e-7, "1.5e-7"},
        {123456789012345680000.0, "123456789012345680000"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {5e-324, "5e-324"},
    };
    for (const auto& [value, expected] : cases) {
        const auto written = canonical::canonical_json(json(value));
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, expected) << expected;
        EXPECT_EQ(std::strtod(written->c_str(), nullptr), value) << expected;
    }
    // Parsed text: a fraction or exponent makes a double, which must sign
    // exactly like the integer it holds.
    EXPECT_EQ(canonical::canonical_json(json::parse(R"([2.0,1E2,-0.0,2.5e0,1e-2])")),
              "[2,100,0,2.5,0.01]");
}

// Every double reads back exactly, with no plus sign or zero-padded exponent.
TEST(CanonicalJson, FloatingPointRoundTrips) {
    std::mt19937_64 rng(27);
    for (int i = 0; i < 20000; ++i) {
        double value;
        const std::uint64_t bits = rng();
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        const auto written = canonical::canonical_json(json(value));
        ASSERT_TRUE(written.has_value());
        ASSERT_EQ(std::strtod(written->c_str(), nullptr), value) << *written;
        ASSERT_EQ(written->find('+'), std::string::npos) << *written;
        ASSERT_EQ(written->find("e0"), std::string::npos) << *written;
        ASSERT_EQ(written->find("e-0"), std::string::npos) << *written;
    }
}

TEST(CanonicalJson, InsertionOrderDoesNotMatter) {
    ordered_json forward, backward;
    const std::pair<const char*, int> members[] = {
        {"b", 1}, {"a", 2}, {"ab", 3}, {"\xC3\xA9", 4}, {"Z", 5}};
    for (auto [k, v] : members)
        forward[k] = v;
    for (auto it = std::rbegin(members); it != std::rend(members); ++it)
        backward[it->first] = it->second;
    forward["nested"] = ordered_json::parse(R"({"y":{"k2":1,"k1":2},"x":0})");
    backward["nested"] = ordered_json::parse(R"({"x":0,"y":{"k1":2,"k2":1}})");
    const std::string expected =
        R"({"Z":5,"a":2,"ab":3,"b":1,"nested":{"x":0,"y":{"k1":2,"k2":1}},")" + kEComposed +
        R"(":4})";
    EXPECT_EQ(canonical::canonical_json(forward), expected);
    EXPECT_EQ(canonical::canonical_json(backward), expected);
    EXPECT_EQ(canonical::canonical_json(json::parse(forward.dump())), expected);
}

TEST(CanonicalJson, KeysEqualAfterNormalisationKeepSourceOrder) {
    ordered_json composed_first, decomposed_first;
    composed_first[kEComposed] = 1;
    composed_first[kEDecomposed] = 2;
    decomposed_first[kEDecomposed] = 2;
    decomposed_first[kEComposed] = 1;
    const std::string k = "\"" + kEComposed + "\"";
    EXPECT_EQ(canonical::canonical_json(composed_first), "{" + k + ":1," + k + ":2}");
    EXPECT_EQ(canonical::canonical_json(decomposed_first), "{" + k + ":2," + k + ":1}");
}

TEST(CanonicalJson, WriteAppendsToBuffer) {
    std::string out = "prefix:";
    canonical::write_canonical(json{{"a", 1}}, out);
    EXPECT_EQ(out, R"(prefix:{"a":1})");
}

// The writer skips the normaliser for text it knows to be stable; that
// shortcut must agree with the normaliser for every character it covers.
TEST(CanonicalJson, StableShortcutAgreesWithNormaliser) {
    for (char32_t cp = 0; cp < 0x20000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        utf8proc_uint8_t enc[4];
        const auto len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), enc);
        for (std::string_view prefix : {"", "e"}) {
            std::string text(prefix);
            text.append(reinterpret_cast<const char*>(enc), static_cast<std::size_t>(len));
            utf8proc_uint8_t* mapped = nullptr;
            const auto n =
                utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                             static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                             static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
            ASSERT_GE(n, 0);
            const std::string expected(reinterpret_cast<const char*>(mapped),
                                       static_cast<std::size_t>(n));
            std::free(mapped);
            ASSERT_EQ(canonical::normalize_nfc(text), expected)
                << "U+" << std::hex << static_cast<std::uint32_t>(cp);
        }
    }
}
