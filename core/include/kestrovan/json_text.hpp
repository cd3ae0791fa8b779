#pragma once
// Reading JSON text that comes from outside the process (broker answers,
// stored records, client configuration files). Nesting is bounded, so no
// later copy, comparison or dump of the value can exhaust the stack, and
// error texts never quote the input: it may hold tokens or API keys.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::json_text {

// Deepest nesting of arrays and objects accepted anywhere.
inline constexpr std::size_t kMaxDepth = 128;

// Byte offset of the first `[` or `{` (outside strings) that opens a level
// deeper than `limit`; nothing when the text stays within it. The text need
// not be valid JSON.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit = kMaxDepth);

// Levels of arrays and objects in `value`: 0 for a scalar, 1 for an empty
// array, as `too_deep_at` counts them in the value's text.
std::size_t depth_of(const nlohmann::json& value);

// "JSON nested deeper than 128 levels at byte N", N counting from 1 like the
// byte positions of syntax errors.
std::string too_deep_text(std::size_t offset);

// The error class and, for syntax errors, the byte offset of a JSON library
// exception: "invalid JSON at byte N", "invalid JSON: number out of range",
// "invalid JSON: wrong value type" or "invalid JSON". Never its what().
std::string error_text(const nlohmann::json::exception& e);

// Parses strict JSON (no comments), refusing deeper nesting than kMaxDepth
// and any raw NUL byte ("invalid JSON at byte N: NUL byte"): the whole text
// is the value or nothing is. `callback` is the JSON library's parser
// callback, if any.
std::expected<nlohmann::json, std::string>
parse(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

// Byte offset of the first number in `text` (valid JSON) whose value the
// JSON writer would not write back exactly: integers beyond 64 bits and
// decimals with more precision than a double keeps. Nothing when every
// number survives a parse and a dump unchanged.
std::optional<std::size_t> changing_number(std::string_view text);

} // namespace kestrovan::json_text
