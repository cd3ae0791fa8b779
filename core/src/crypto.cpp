#include "kestrovan/crypto.hpp"

#include "kestrovan/base64url.hpp"
#include "kestrovan/diagnostics.hpp"
#include "kestrovan/random.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <gcrypt.h>
#include <span>
#include <string.h>
#include <string>

namespace kestrovan::crypto {

void secure_wipe(void* data, std::size_t size) {
    if (size != 0)
        explicit_bzero(data, size);
}

namespace {

constexpr const char* kCurve = "NIST P-256";

// SubjectPublicKeyInfo header for id-ecPublicKey / prime256v1 with a 66-byte
// BIT STRING (no unused bits) holding the uncompressed point.
constexpr std::array<std::uint8_t, 26> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// RAII holders for the libgcrypt handles used here.
struct Mpi {
    gcry_mpi_t p = nullptr;
    ~Mpi() { gcry_mpi_release(p); }
};
struct Sexp {
    gcry_sexp_t p = nullptr;
    ~Sexp() { gcry_sexp_release(p); }
};
struct Point {
    gcry_mpi_point_t p = nullptr;
    ~Point() { gcry_mpi_point_release(p); }
};
struct Ctx {
    gcry_ctx_t p = nullptr;
    ~Ctx() { gcry_ctx_release(p); }
};

// Writes `value` as exactly out.size() big-endian bytes, left-padded with
// zeros. False when it does not fit.
bool mpi_to_fixed(gcry_mpi_t value, std::span<std::uint8_t> out) {
    std::array<std::uint8_t, 64> buf{};
    size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, buf.data(), buf.size(), &written, value) != 0)
        return false;
    bool ok = written <= out.size();
    if (ok) {
        std::fill(out.begin(), out.end(), 0);
        std::memcpy(out.data() + (out.size() - written), buf.data(), written);
    }
    secure_wipe(buf.data(), buf.size());
    return ok;
}

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// True for a usable scalar, 0 < d < n. Computes d - n byte by byte (d < n
// exactly when it borrows out of the top byte) without branching on the
// secret bytes.
bool valid_scalar(std::span<const std::uint8_t, 32> d) {
    unsigned any = 0;
    unsigned borrow = 0;
    for (std::size_t i = d.size(); i-- > 0;) {
        const unsigned diff = unsigned{d[i]} - unsigned{kOrder[i]} - borrow;
        borrow = (diff >> 8) & 1u;
        any |= d[i];
    }
    return any != 0 && borrow == 1;
}

// Q = d x G for a valid scalar, as the uncompressed point 0x04 || X || Y.
std::array<std::uint8_t, 65> derive_public(std::span<const std::uint8_t, 32> d_bytes) {
    gcrypt::ensure_initialized();
    Ctx ctx;
    if (gcry_mpi_ec_new(&ctx.p, nullptr, kCurve) != 0)
        fatal("signature operation failed");
    Mpi d;
    if (gcry_mpi_scan(&d.p, GCRYMPI_FMT_USG, d_bytes.data(), d_bytes.size(), nullptr) != 0)
        fatal("signature operation failed");
    Point g, result;
    g.p = gcry_mpi_ec_get_point("g", ctx.p, 1);
    result.p = gcry_mpi_point_new(0);
    gcry_mpi_ec_mul(result.p, d.p, g.p, ctx.p);
    Mpi x, y;
    x.p = gcry_mpi_new(0);
    y.p = gcry_mpi_new(0);
    if (gcry_mpi_ec_get_affine(x.p, y.p, result.p, ctx.p) != 0)
        fatal("spki der");
    std::array<std::uint8_t, 65> q{};
    q[0] = 0x04;
    if (!mpi_to_fixed(x.p, std::span(q).subspan(1, 32)) ||
        !mpi_to_fixed(y.p, std::span(q).subspan(33, 32)))
        fatal("spki der");
    return q;
}

} // namespace

void DeviceKey::ScalarFree::operator()(std::uint8_t* p) const {
    secure_wipe(p, 32);
    gcry_free(p);
}

DeviceKey::DeviceKey() {
    gcrypt::ensure_initialized();
    // Secure memory when the pool has room, so that libgcrypt's own copies
    // made while signing are secure too; the ordinary heap otherwise.
    auto* bytes = static_cast<std::uint8_t*>(gcry_malloc_secure(32));
    if (bytes == nullptr)
        bytes = static_cast<std::uint8_t*>(gcry_malloc(32));
    if (bytes == nullptr)
        fatal("out of memory for the device key");
    std::memset(bytes, 0, 32);
    d_.reset(bytes);
}

bool DeviceKey::secret_in_secure_memory() const {
    return d_ && gcry_is_secure(d_.get());
}

DeviceKey DeviceKey::generate() {
    DeviceKey key;
    const std::span<std::uint8_t, 32> d(key.d_.get(), 32);
    // Rejection sampling: draw 256 random bits until they form a valid scalar.
    do {
        random::fill(d);
    } while (!valid_scalar(d));
    return key;
}

std::expected<DeviceKey, std::string>
DeviceKey::from_secret_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32)
        return std::unexpected("device key must be 32 bytes, got " + std::to_string(bytes.size()));
    DeviceKey key;
    std::memcpy(key.d_.get(), bytes.data(), 32);
    if (!valid_scalar(std::span<const std::uint8_t, 32>(key.d_.get(), 32)))
        return std::unexpected(std::string("invalid device key: signature error"));
    return key;
}

DeviceSecret DeviceKey::to_secret_bytes() const {
    DeviceSecret out;
    std::memcpy(out.bytes().data(), d_.get(), 32);
    return out;
}

std::string DeviceKey::public_key_spki_b64() const {
    std::array<std::uint8_t, kSpkiPrefix.size() + 65> der{};
    std::memcpy(der.data(), kSpkiPrefix.data(), kSpkiPrefix.size());
    const auto q = derive_public(std::span<const std::uint8_t, 32>(d_.get(), 32));
    std::memcpy(der.data() + kSpkiPrefix.size(), q.data(), q.size());
    return base64url::encode(der);
}

std::string DeviceKey::sign_raw(std::span<const std::uint8_t> message) const {
    gcrypt::ensure_initialized();
    const digest::Sha256 z = digest::sha256(message);

    // The scalar goes into a secure MPI so that, when libgcrypt runs with
    // secure memory, the key s-expression built from it is allocated there
    // too and wiped on release. Scanned from secure memory, the first MPI is
    // secure as well. MPIs themselves are wiped when freed.
    Mpi scanned, d;
    if (gcry_mpi_scan(&scanned.p, GCRYMPI_FMT_USG, d_.get(), 32, nullptr) != 0)
        fatal("signature operation failed");
    d.p = gcry_mpi_snew(256);
    gcry_mpi_set(d.p, scanned.p);
    Sexp key, data, sig;
    // Signing needs only the scalar: libgcrypt does not ask for the public point.
    if (gcry_sexp_build(&key.p, nullptr, "(private-key (ecc (curve %s) (d %m)))", kCurve, d.p) !=
            0 ||
        gcry_sexp_build(&data.p, nullptr, "(data (flags rfc6979) (hash sha256 %b))",
                        static_cast<int>(z.size()), z.data()) != 0 ||
        gcry_pk_sign(&sig.p, data.p, key.p) != 0)
        fatal("signature operation failed");

    std::array<std::uint8_t, 64> rs{};
    for (int i = 0; i < 2; ++i) {
        Sexp part;
        part.p = gcry_sexp_find_token(sig.p, i == 0 ? "r" : "s", 0);
        Mpi value;
        value.p = part.p ? gcry_sexp_nth_mpi(part.p, 1, GCRYMPI_FMT_USG) : nullptr;
        if (value.p == nullptr ||
            !mpi_to_fixed(value.p, std::span(rs).subspan(std::size_t{32} * i, 32)))
            fatal("signature operation failed");
    }
    return base64url::encode(rs);
}

std::string DeviceKey::sign_raw(std::string_view message) const {
    return sign_raw(
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

std::string enroll_pop_message(std::string_view identity_id, std::string_view public_key_spki_b64) {
    std::string message = KESTROVAN_ENROLL_POP_LABEL;
    message += '\n';
    message += identity_id;
    message += '\n';
    message += public_key_spki_b64;
    return message;
}

std::string DeviceKey::sign_enroll_pop(std::string_view identity_id,
                                       std::string_view public_key_spki_b64) const {
    return sign_raw(enroll_pop_message(identity_id, public_key_spki_b64));
}

} // namespace kestrovan::crypto
