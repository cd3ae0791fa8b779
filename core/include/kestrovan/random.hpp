#pragma once
// Digests and randomness shared by several core modules (PKCE, state, keys).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrovan::random {

// Fills `out` from the operating system's secure random source (libgcrypt's
// GCRY_VERY_STRONG_RANDOM pool, seeded from getrandom()).
void fill(std::span<std::uint8_t> out);

} // namespace kestrovan::random

namespace kestrovan::digest {

using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(std::span<const std::uint8_t> data);
Sha256 sha256(std::string_view data);

} // namespace kestrovan::digest

namespace kestrovan::gcrypt {
// Initialises libgcrypt once per process, thread-safely. Every module that
// calls libgcrypt calls this first.
void ensure_initialized();
} // namespace kestrovan::gcrypt
