/*
 * Checks crypto::DeviceKey from several sides: against published RFC 6979 vectors, by exact
 * comparison with expected bytes, and by having OpenSSL verify signatures of freshly generated
 * keys. The fixed key gives outputs that can be compared character by character, while generated
 * keys need a verifier because their values differ on each run. Keys and signatures travel as
 * unpadded base64url text, so the tests either decode that text or encode the expected bytes
 * before comparing.
 */
#include "ecdsa_verify.hpp"
#include "kestrovan/base64url.hpp"
#include "kestrovan/crypto.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;
using kestrovan::testing::openssl_verify;

namespace {

// Reads two digits per byte, so "C9AF" gives 0xC9, 0xAF. A last unpaired digit is dropped, and
// writing the bound as i + 1 < size keeps empty input from underflowing. std::stoi throws when a
// pair does not start with a hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// RFC 6979 appendix A.2.5: the P-256 key and its public point.
constexpr std::string_view kRfcScalar =
    "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr std::string_view kRfcUx =
    "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr std::string_view kRfcUy =
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

// EXPECT is used here because the ASSERT macros return without a value and so do not compile in a
// function that returns a key.
crypto::DeviceKey rfc_key() {
    auto key = crypto::DeviceKey::from_secret_bytes(from_hex(kRfcScalar));
    EXPECT_TRUE(key.has_value());
    return std::move(*key);
}

// Looks just for the two characters that differ in plain base64 and for padding. An empty string
// passes too, which is why callers also check the length or decode the text.
bool is_base64url_text(const std::string& s) {
    return s.find_first_of("+/=") == std::string::npos;
}

} // namespace

// An exact match is possible because RFC 6979 derives the nonce from the key and the message
// instead of drawing it at random.
TEST(DeviceKey, Rfc6979P256Sha256Vectors) {
    struct Case {
        std::string_view message, r, s;
    };
    const Case cases[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    auto key = rfc_key();
    for (const auto& c : cases) {
        auto expected = from_hex(c.r);
        auto s = from_hex(c.s);
        // The raw signature is r followed by s, 32 bytes each with no DER framing, so the order of
        // this append matters.
        expected.insert(expected.end(), s.begin(), s.end());
        EXPECT_EQ(key.sign_raw(c.message), base64url::encode(expected)) << c.message;
    }
}

TEST(DeviceKey, PublicKeyIsFixedSpkiPrefixAndUncompressedPoint) {
    auto key = rfc_key();
    const std::string spki = key.public_key_spki_b64();
    // 27 prefix bytes, counting the final 04, plus two 32-byte coordinates make 91 bytes. That is
    // 728 bits, or 122 base64url characters without padding.
    EXPECT_EQ(spki.size(), 122u);
    EXPECT_TRUE(is_base64url_text(spki));
    auto der = base64url::decode(spki);
    ASSERT_TRUE(der);
    auto expected = from_hex("3059301306072a8648ce3d020106082a8648ce3d030107034200"
                             "04");
    auto ux = from_hex(kRfcUx), uy = from_hex(kRfcUy);
    expected.insert(expected.end(), ux.begin(), ux.end());
    expected.insert(expected.end(), uy.begin(), uy.end());
    EXPECT_EQ(*der, expected);
}

// A P-256 scalar must lie in 1 to n - 1, where n is the group order. The table covers zero, n
// itself and values above it, and the exact texts show that a wrong length is reported differently
// from a wrong value.
TEST(DeviceKey, ImportRejectsWrongLengthsAndOutOfRangeScalars) {
    const std::string order = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
    const std::string order_plus_one =
        "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552";
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {{}, "device key must be 32 bytes, got 0"},
        {std::vector<std::uint8_t>(31, 1), "device key must be 32 bytes, got 31"},
        {std::vector<std::uint8_t>(33, 1), "device key must be 32 bytes, got 33"},
        {std::vector<std::uint8_t>(32, 0), "invalid device key: signature error"},
        {from_hex(order), "invalid device key: signature error"},
        {from_hex(order_plus_one), "invalid device key: signature error"},
        {std::vector<std::uint8_t>(32, 0xff), "invalid device key: signature error"},
        // Above n only in a middle byte, the bytes after it all smaller.
        {from_hex("FFFFFFFF00000001000000000000000000000000000000000000000000000000"),
         "invalid device key: signature error"},
    };
    for (const auto& [bytes, text] : cases) {
        auto key = crypto::DeviceKey::from_secret_bytes(bytes);
        // The assertion has to end the test here, since reading error() from a result that holds a
        // key is undefined.
        ASSERT_FALSE(key) << text;
        EXPECT_EQ(key.error(), text);
    }
    // Valid scalars: n - 1 (the largest), one below n in a middle byte with
    // every byte after it larger than n's, and 1.
    for (const char* valid : {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550",
                              "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E83FFFFFFFFFFFFFFFF",
                              "0000000000000000000000000000000000000000000000000000000000000001"})
        EXPECT_TRUE(crypto::DeviceKey::from_secret_bytes(from_hex(valid))) << valid;
}

TEST(DeviceKey, ExportedSecretRebuildsTheSameKey) {
    auto key = crypto::DeviceKey::generate();
    auto secret = key.to_secret_bytes();
    auto again = crypto::DeviceKey::from_secret_bytes(secret.bytes());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key_spki_b64(), key.public_key_spki_b64());
    // Signing is deterministic, so equal signatures from both keys show that the same scalar was
    // restored.
    EXPECT_EQ(again->sign_raw("m"), key.sign_raw("m"));

    // Moving the secret out leaves zeros behind.
    crypto::DeviceSecret moved = std::move(secret);
    // Reading the moved-from object is deliberate: the type must still expose 32 bytes after a
    // move, now cleared.
    EXPECT_EQ(std::vector<std::uint8_t>(secret.bytes().begin(), secret.bytes().end()),
              std::vector<std::uint8_t>(32, 0));
    // Import refuses a zero scalar, so success here shows that the move carried the real value
    // along.
    EXPECT_TRUE(crypto::DeviceKey::from_secret_bytes(moved.bytes()));

    // The key's own copy of the scalar lives in libgcrypt's secure memory,
    // also after a move.
    EXPECT_TRUE(key.secret_in_secure_memory());
    EXPECT_TRUE(again->secret_in_secure_memory());
    crypto::DeviceKey moved_key = std::move(*again);
    EXPECT_TRUE(moved_key.secret_in_secure_memory());
    EXPECT_EQ(moved_key.public_key_spki_b64(), key.public_key_spki_b64());
}

TEST(DeviceKey, SignaturesAreDeterministicAndVerifyWithOpenSsl) {
    auto key = crypto::DeviceKey::generate();
    const std::string spki = key.public_key_spki_b64();
    // Bytes of 0xE9 in a row are not valid UTF-8, so this message also shows that signing takes
    // raw bytes of any content. The string must outlive the views in the list below.
    const std::string large(100000, '\xe9');
    for (std::string_view message :
         {std::string_view(""), std::string_view("{\"a\":1}"), std::string_view(large)}) {
        const std::string sig = key.sign_raw(message);
        EXPECT_EQ(sig.size(), 86u);
        EXPECT_TRUE(is_base64url_text(sig));
        EXPECT_EQ(key.sign_raw(message), sig);
        EXPECT_TRUE(openssl_verify(spki, message, sig));
        // One added space must break the signature. The verifier also returns false for input it
        // cannot parse, so this result means something only because the same key and signature
        // were accepted just above.
        EXPECT_FALSE(openssl_verify(spki, std::string(message) + " ", sig));
    }
}

TEST(DeviceKey, EnrollProofSignsLabelIdentityAndKeyUnescaped) {
    auto key = crypto::DeviceKey::generate();
    const std::string spki = key.public_key_spki_b64();
    // The second identity contains a line feed, which must go into the message as it is. The
    // signed text then has three line feeds instead of two, and an escaped form would fail the
    // comparison.
    for (std::string_view identity : {"idn_123", "line\nfeed"}) {
        const std::string message = crypto::enroll_pop_message(identity, spki);
        EXPECT_EQ(message, std::string(KESTROVAN_ENROLL_POP_LABEL) + "\n" + std::string(identity) +
                               "\n" + spki);
        const std::string sig = key.sign_enroll_pop(identity, spki);
        EXPECT_EQ(sig.size(), 86u);
        EXPECT_TRUE(is_base64url_text(sig));
        // sign_enroll_pop returns just the signature, so verifying it against the separately built
        // message ties the two functions together.
        EXPECT_TRUE(openssl_verify(spki, message, sig)) << identity;
    }
    // The expected message above is built from the same macro, so it cannot by itself reveal a
    // changed label; this pins at least its length.
    EXPECT_EQ(std::string_view(KESTROVAN_ENROLL_POP_LABEL).size(), 19u);
}
