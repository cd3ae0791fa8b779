#pragma once
// UTF-8 helpers of the tray's labels: counting and cutting by Unicode scalar
// values, and full (multi-character) upper-casing.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrovan::app::unicode {

// The number of Unicode scalar values in a UTF-8 text. A malformed byte counts
// as one value, so the count never exceeds the byte length.
std::size_t scalar_count(std::string_view s);

// The first `n` scalar values of a UTF-8 text.
std::string_view scalar_prefix(std::string_view s, std::size_t n);

// Full Unicode upper-casing: single code point mappings plus the
// unconditional multi-character ones ("ß" becomes "SS").
std::string to_upper(std::string_view s);

} // namespace kestrovan::app::unicode
