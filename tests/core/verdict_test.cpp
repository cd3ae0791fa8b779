/*
 * Pins the two forms of a verdict: the canonical bytes that get signed and the JSON body that gets
 * sent. The body carries the fields as given plus a signature, which is verified here with OpenSSL
 * against the canonical bytes, not against the body. The forms differ in text normalisation and in
 * how a missing reason is shown, so a verifier has to rebuild the signing bytes from the fields.
 */
#include "ecdsa_verify.hpp"
#include "kestrovan/verdict.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;
using kestrovan::testing::openssl_verify;

namespace {
// The quote and the tab force JSON escapes into the output. The reason stays unset, so each test
// can cover that case before setting one.
verdict::VerdictInput sample_input() {
    verdict::VerdictInput in;
    in.request_id = "req-1";
    in.payload_hash = "sha256:ab\"c";
    in.device_id = "dev-1";
    in.profile_id = "Zoe\xCC\x88"; // decomposed "Zoë"
    in.host_instance = "host\t1";
    in.nonce = "n0";
    in.verdict_id = "vrd_req-1";
    in.decided_at = "2024-02-29T23:59:59.000Z";
    in.decision = verdict::VerdictDecision::Approved;
    return in;
}
} // namespace

TEST(Verdict, SigningBytesAreTheCanonicalDocument) {
    auto in = sample_input();
    // Keys are in alphabetical order without spaces, the unset reason is written as null, and the
    // "e" with its combining mark is composed into the bytes C3 AB.
    EXPECT_EQ(verdict::verdict_signing_bytes(in),
              "{\"decided_at\":\"2024-02-29T23:59:59.000Z\",\"decision\":\"approved\","
              "\"device_id\":\"dev-1\",\"host_instance\":\"host\\t1\",\"nonce\":\"n0\","
              "\"payload_hash\":\"sha256:ab\\\"c\",\"profile_id\":\"Zo\xC3\xAB\",\"reason\":null,"
              "\"request_id\":\"req-1\",\"schema_version\":2,\"verdict_id\":\"vrd_req-1\"}");

    in.decision = verdict::VerdictDecision::Denied;
    in.reason = "too risky";
    const std::string denied = verdict::verdict_signing_bytes(in);
    EXPECT_NE(denied.find("\"decision\":\"denied\""), std::string::npos);
    EXPECT_NE(denied.find("\"reason\":\"too risky\",\"request_id\""), std::string::npos);
}

TEST(Verdict, BodyCarriesRawFieldsAndAVerifiableSignature) {
    auto key = crypto::DeviceKey::generate();
    const std::string spki = key.public_key_spki_b64();
    auto in = sample_input();

    nlohmann::json body = verdict::build_mobile_verdict_body(key, in);
    const std::string signature = body.at("signature").get<std::string>();
    // An ES256 signature is 64 bytes, or 512 bits; at six bits per character that takes 86
    // characters without padding.
    EXPECT_EQ(signature.size(), 86u);
    // None of these characters may occur, as the signature uses the URL-safe base64 alphabet
    // without padding.
    EXPECT_EQ(signature.find_first_of("+/="), std::string::npos);
    EXPECT_TRUE(openssl_verify(spki, verdict::verdict_signing_bytes(in), signature));
    // Signing the same input twice must give the same signature, so it cannot depend on a fresh
    // random value.
    EXPECT_EQ(verdict::build_mobile_verdict_body(key, in).at("signature"), signature);

    // No reason member without a reason; field values as given, not normalised.
    body.erase("signature");
    EXPECT_EQ(body.dump(),
              "{\"decided_at\":\"2024-02-29T23:59:59.000Z\",\"decision\":\"approved\","
              "\"device_id\":\"dev-1\",\"host_instance\":\"host\\t1\",\"nonce\":\"n0\","
              "\"payload_hash\":\"sha256:ab\\\"c\",\"profile_id\":\"Zoe\xCC\x88\","
              "\"request_id\":\"req-1\",\"schema_version\":2,\"signature_alg\":\"ES256\","
              "\"verdict_id\":\"vrd_req-1\"}");

    in.reason = "why";
    in.decision = verdict::VerdictDecision::Denied;
    const nlohmann::json with_reason = verdict::build_mobile_verdict_body(key, in);
    EXPECT_EQ(with_reason.at("reason"), "why");
    EXPECT_EQ(with_reason.at("decision"), "denied");
    // The reason is covered by the signature, so the signing bytes are computed again from the
    // changed input.
    EXPECT_TRUE(openssl_verify(spki, verdict::verdict_signing_bytes(in),
                               with_reason.at("signature").get<std::string>()));
}
