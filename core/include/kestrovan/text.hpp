#pragma once
// Small text helpers shared by the core modules.
#include <string>
#include <string_view>

namespace kestrovan::text {

// True for the Unicode White_Space code points.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space from UTF-8 text. Invalid
// bytes are not white space and stay.
std::string_view trim(std::string_view s);

// Reads bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Overwrites the whole buffer with zeros in a way the compiler keeps, then
// empties the string. For secrets (tokens, passwords, verifiers).
void wipe(std::string& s);

} // namespace kestrovan::text
