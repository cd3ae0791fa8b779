#pragma once
// base64url (RFC 4648 section 5) without padding: the text form of every byte
// value the system exchanges (keys, signatures, PKCE values, OAuth state).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::base64url {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Rejects padding, characters outside the URL-safe alphabet, an impossible
// length and non-zero trailing bits, so every byte string has one text form.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

} // namespace kestrovan::base64url
