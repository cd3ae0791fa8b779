/*
 * Parses JSON text behind checks made before the parser runs, and turns failures into short
 * messages. `parse` refuses a NUL byte first, then nesting past the limit, and only then calls
 * nlohmann::json. too_deep_at and changing_number both walk the raw text and skip over strings, so
 * brackets and digits inside quotes do not count. changing_number sends each number token back
 * through `parse` and compares exact decimals, while depth_of measures nesting on a value already
 * in memory.
 */
#include "kestrovan/json_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::json_text {

namespace {

// The exact decimal value of a JSON number token: sign, significant digits
// and the power of ten that scales them.
struct Decimal {
    bool negative = false;
    std::string digits; // no leading or trailing zeros; empty for zero
    std::int64_t exponent = 0;
    bool operator==(const Decimal&) const = default;

    // Brings a token to one normal form, so that the memberwise comparison tests value and not
    // spelling. "-12.50e1" collects digits "1250" with exponent -2, the written exponent makes
    // that -1, and stripping the last zero gives "125" with exponent 0, that is -125.
    static Decimal of(std::string_view token) {
        Decimal d;
        std::size_t i = 0;
        const auto digit = [&] { return i < token.size() && token[i] >= '0' && token[i] <= '9'; };
        if (i < token.size() && token[i] == '-') {
            d.negative = true;
            ++i;
        }
        for (; digit(); ++i)
            d.digits += token[i];
        if (i < token.size() && token[i] == '.') {
            for (++i; digit(); ++i) {
                d.digits += token[i];
                --d.exponent;
            }
        }
        if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
            ++i;
            bool negative_exponent = false;
            if (i < token.size() && (token[i] == '+' || token[i] == '-'))
                negative_exponent = token[i++] == '-';
            std::int64_t e = 0;
            // The cap keeps a very long exponent from overflowing: `e` never passes 1e9, so the
            // next e * 10 + 9 still fits 64 bits.
            for (; digit(); ++i)
                e = std::min<std::int64_t>(e * 10 + (token[i] - '0'), 1'000'000'000);
            d.exponent += negative_exponent ? -e : e;
        }
        const auto first = d.digits.find_first_not_of('0');
        if (first == std::string::npos)
            return Decimal{}; // zero, whatever its sign
        d.digits.erase(0, first);
        const auto last = d.digits.find_last_not_of('0');
        // Each trailing zero dropped is a factor of ten moved into the exponent, so they must be
        // counted before the erase. Leading zeros carry no weight.
        d.exponent += static_cast<std::int64_t>(d.digits.size() - last - 1);
        d.digits.erase(last + 1);
        return d;
    }
};

} // namespace

// Gives the zero-based offset of the first bracket that exceeds the limit: "[[" with limit 1 gives
// 1. Brackets are not matched by kind, as the parser reports such errors.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return i;
            break;
        case ']':
        case '}':
            // A stray closing bracket would otherwise wrap the unsigned depth to a huge value.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

std::size_t depth_of(const nlohmann::json& value) {
    // Iterative: a value built in memory has no depth bound of its own.
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        // Copied out, because pop_back and the later emplace_back would invalidate a reference
        // into the vector. A scalar has depth 0, [] has 1 and {"a":[1]} has 2.
        const auto [node, above] = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        deepest = std::max(deepest, above + 1);
        for (const auto& child : *node)
            pending.emplace_back(&child, above + 1);
    }
    return deepest;
}

std::string too_deep_text(std::size_t offset) {
    return "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels at byte " +
           std::to_string(offset + 1);
}

std::string error_text(const nlohmann::json::exception& e) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
        return "invalid JSON at byte " + std::to_string(parse->byte);
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&e))
        return "invalid JSON: number out of range";
    if (dynamic_cast<const nlohmann::json::type_error*>(&e))
        return "invalid JSON: wrong value type";
    return "invalid JSON";
}

std::expected<nlohmann::json, std::string>
parse(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
    // The parser takes a raw NUL for the end of the input and would accept
    // the value before it; the rest of the text would be lost on a rewrite,
    // and the depth scan and number checks would judge bytes it never read.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected("invalid JSON at byte " + std::to_string(nul + 1) + ": NUL byte");
    if (const auto deep = too_deep_at(text))
        return std::unexpected(too_deep_text(*deep));
    try {
        // The `true` lets the parser throw, which the handlers below depend on: without it a
        // failed parse would come back as a discarded value that looks like success. The `false`
        // refuses comments.
        return nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(error_text(e));
    } catch (const std::exception&) {
        return std::unexpected(std::string("invalid JSON"));
    }
}

// Finds the first number that reading and writing back would alter. 1e2 is written as 100.0 and
// passes, being equal in value; 12345678901234567890123 loses digits as a double, and 1e999 does
// not parse, so the offset of either is returned.
std::optional<std::size_t> changing_number(std::string_view text) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9'))
            continue;
        const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
        const std::string_view token = text.substr(i, end - i);
        auto value = parse(token);
        if (!value || Decimal::of(token) != Decimal::of(value->dump()))
            return i;
        // Stops on the token's last character, since the loop's own ++i steps past it.
        i += token.size() - 1;
    }
    return std::nullopt;
}

} // namespace kestrovan::json_text
