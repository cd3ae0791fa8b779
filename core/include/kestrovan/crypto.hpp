#pragma once
// The device key: an ECDSA P-256 key pair whose public half the broker holds
// and whose private half signs verdicts, grants and the enrollment proof.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan::crypto {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot
// drop as a dead store.
void secure_wipe(void* data, std::size_t size);

// A fixed-size secret byte buffer that cannot be copied and wipes itself when
// released or moved from.
template <std::size_t N> class SecretBytes {
public:
    SecretBytes() = default;
    ~SecretBytes() { secure_wipe(bytes_.data(), N); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) {
        secure_wipe(other.bytes_.data(), N);
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            secure_wipe(other.bytes_.data(), N);
        }
        return *this;
    }

    std::span<const std::uint8_t, N> bytes() const { return bytes_; }
    std::span<std::uint8_t, N> bytes() { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

private:
    std::array<std::uint8_t, N> bytes_{};
};

// The 32-byte big-endian secret scalar as exported for the keychain.
using DeviceSecret = SecretBytes<32>;

// An ECDSA P-256 signing key. Immutable once built; safe to use from any
// thread. Move-only: the scalar is wiped when the key is released.
class DeviceKey {
public:
    // A fresh key from the operating system's random source.
    static DeviceKey generate();

    // Imports a 32-byte big-endian scalar. Errors: "device key must be 32
    // bytes, got N" or "invalid device key: signature error" (zero, or not
    // below the group order).
    static std::expected<DeviceKey, std::string>
    from_secret_bytes(std::span<const std::uint8_t> bytes);

    // The secret scalar, 32 bytes big-endian, in a self-wiping buffer.
    DeviceSecret to_secret_bytes() const;

    // DER SubjectPublicKeyInfo (91 bytes) of the public point, base64url
    // without padding (122 characters). The point is computed on each call
    // (one scalar multiplication): signing needs only the scalar, so loading
    // a key for a verdict does not pay for it.
    std::string public_key_spki_b64() const;

    // ECDSA over SHA-256 of `message` with a deterministic (RFC 6979) nonce:
    // r then s, 32 bytes each, base64url without padding (86 characters).
    std::string sign_raw(std::span<const std::uint8_t> message) const;
    std::string sign_raw(std::string_view message) const;

    // Signs the enrollment proof: the build's proof label, "\n", the identity
    // id, "\n", the public key text, without escaping or trailing newline.
    std::string sign_enroll_pop(std::string_view identity_id,
                                std::string_view public_key_spki_b64) const;

    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    DeviceKey(DeviceKey&&) noexcept = default;
    DeviceKey& operator=(DeviceKey&&) noexcept = default;
    ~DeviceKey() = default;

    // True when the scalar lives in libgcrypt's secure memory (kept out of
    // swap where the process may lock pages, wiped when freed).
    bool secret_in_secure_memory() const;

private:
    // Wipes and frees a scalar buffer from libgcrypt's allocator.
    struct ScalarFree {
        void operator()(std::uint8_t* p) const;
    };
    DeviceKey();
    std::unique_ptr<std::uint8_t[], ScalarFree> d_; // 32-byte scalar, big-endian
};

// The enrollment proof message that `sign_enroll_pop` signs.
std::string enroll_pop_message(std::string_view identity_id, std::string_view public_key_spki_b64);

} // namespace kestrovan::crypto
