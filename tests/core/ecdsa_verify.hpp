#pragma once
// Independent ECDSA P-256 / SHA-256 verification with OpenSSL, used to check
// the device key's signatures against a second implementation.
#include "kestrovan/base64url.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>

namespace kestrovan::testing {

// True when `signature_b64` (r || s, base64url) is a valid signature of
// `message` under the SubjectPublicKeyInfo `spki_b64` (base64url DER).
inline bool openssl_verify(std::string_view spki_b64, std::string_view message,
                           std::string_view signature_b64) {
    auto spki = base64url::decode(spki_b64);
    auto sig = base64url::decode(signature_b64);
    if (!spki || !sig || sig->size() != 64)
        return false;
    const unsigned char* p = spki->data();
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size()));
    if (pkey == nullptr)
        return false;
    ECDSA_SIG* ecdsa = ECDSA_SIG_new();
    ECDSA_SIG_set0(ecdsa, BN_bin2bn(sig->data(), 32, nullptr),
                   BN_bin2bn(sig->data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(ecdsa, &der);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = der_len > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(ecdsa);
    EVP_PKEY_free(pkey);
    return ok;
}

} // namespace kestrovan::testing
