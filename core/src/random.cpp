#include "kestrovan/random.hpp"

#include <cstdint>
#include <gcrypt.h>
#include <mutex>
#include <span>
#include <string_view>

namespace kestrovan::gcrypt {
void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_check_version(nullptr);
        // A small secure-memory pool: libgcrypt keeps the device key's scalar
        // and its internal copies there and wipes them when they are freed.
        // Without the right to lock pages it still works, silently unlocked.
        gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
        gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}
} // namespace kestrovan::gcrypt

namespace kestrovan::random {
void fill(std::span<std::uint8_t> out) {
    gcrypt::ensure_initialized();
    gcry_randomize(out.data(), out.size(), GCRY_VERY_STRONG_RANDOM);
}
} // namespace kestrovan::random

namespace kestrovan::digest {
Sha256 sha256(std::span<const std::uint8_t> data) {
    gcrypt::ensure_initialized();
    Sha256 out{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
    return out;
}
Sha256 sha256(std::string_view data) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
} // namespace kestrovan::digest
