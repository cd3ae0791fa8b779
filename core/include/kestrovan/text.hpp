#pragma once
// Small text helpers shared by the core modules.
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::text {

// True for the Unicode White_Space code points.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space from UTF-8 text. Invalid
// bytes are not white space and stay.
std::string_view trim(std::string_view s);

// The pieces of UTF-8 text between runs of Unicode white space, without empty
// pieces. Invalid bytes are not white space.
std::vector<std::string_view> split_unicode_space(std::string_view s);

// Reads bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Overwrites the whole buffer with zeros in a way the compiler keeps, then
// empties the string. For secrets (tokens, passwords, verifiers).
void wipe(std::string& s);

} // namespace kestrovan::text
