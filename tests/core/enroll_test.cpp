/*
 * Runs enroll::enroll_device against canned answers and checks both what it sends and what it
 * returns. Enrollment takes two calls: a GET of the user session yields the identity, then a POST
 * sends the public key with a signature over label, identity and key. The second call depends on
 * the first, so each test queues the session answer before the enroll answer. A real DeviceKey
 * signs, and OpenSSL checks the proof taken from the recorded request.
 */
#include "ecdsa_verify.hpp"
#include "fake_transport.hpp"
#include "kestrovan/enroll.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;
using kestrovan::testing::FakeTransport;

namespace {

// The "unknown" member is there to show that extra members in the answer are ignored.
constexpr const char* kEnrollAnswer =
    R"({"device_id":"dev-1","device_token":"dtok","token_expires_at":"2030-01-01T00:00:00Z",)"
    R"("profile_id":"prof","identity_id":"ident-1","enrollment_assurance":"aal2",)"
    R"("host_instance":"h1","unknown":true})";

TEST(EnrollDevice, SignsTheTrimmedIdentityAndRegistersTheKey) {
    const auto key = crypto::DeviceKey::generate();
    FakeTransport fake;
    // The spaces and line feed around the identity must be trimmed before signing. The other
    // members are extras that must not disturb decoding.
    fake.answer(200, R"({"identity_id":"  ident-1 \n","audience":"ignored","plane":"x"})")
        .answer(200, kEnrollAnswer);
    http::DesktopClient client("https://b.example/", fake);

    const auto enrolled = enroll::enroll_device(client, "user-tok", key, "", "password_totp");
    ASSERT_TRUE(enrolled) << enrolled.error().to_string();
    EXPECT_EQ(enrolled->device_id, "dev-1");
    EXPECT_EQ(enrolled->device_token, "dtok");
    EXPECT_EQ(enrolled->token_expires_at, "2030-01-01T00:00:00Z");
    EXPECT_EQ(enrolled->profile_id, "prof");
    EXPECT_EQ(enrolled->identity_id, "ident-1");
    EXPECT_EQ(enrolled->enrollment_assurance, "aal2");
    EXPECT_EQ(enrolled->host_instance, "h1");

    ASSERT_EQ(fake.requests.size(), 2u);
    EXPECT_EQ(fake.requests[0].method, "GET");
    EXPECT_EQ(fake.requests[0].url, "https://b.example/v1/user/session");
    EXPECT_EQ(fake.requests[0].bearer, "user-tok");
    EXPECT_EQ(fake.requests[0].body, std::nullopt);

    const auto& enroll_call = fake.requests[1];
    EXPECT_EQ(enroll_call.method, "POST");
    EXPECT_EQ(enroll_call.url, "https://b.example/v1/user/devices/enroll");
    EXPECT_EQ(enroll_call.bearer, "user-tok");
    ASSERT_TRUE(enroll_call.body);
    // The key and proof are read back from the sent body because a generated key makes them
    // different on each run. at() throws if a member is missing.
    const auto sent = nlohmann::json::parse(*enroll_call.body);
    const std::string spki = sent.at("public_key_spki_b64");
    const std::string pop = sent.at("pop_signature");
    EXPECT_EQ(spki, key.public_key_spki_b64());
    // Empty label is sent, not left out; the members keep their order.
    EXPECT_EQ(*enroll_call.body, R"({"public_key_spki_b64":")" + spki + R"(","pop_signature":")" +
                                     pop +
                                     R"(","device_label":"","platform":"linux",)"
                                     R"("step_up":"password_totp","enclave_backed":false})");

    // The proof covers label, LF, the trimmed identity, LF, the sent key text.
    const std::string message = std::string(KESTROVAN_ENROLL_POP_LABEL) + "\nident-1\n" + spki;
    // The exact text check above inserts pop as it was received, so only this verification shows
    // that the signature itself is right.
    EXPECT_TRUE(kestrovan::testing::openssl_verify(spki, message, pop));
    // The same message with the untrimmed identity must fail, which rules out a proof made over
    // the session's raw value.
    EXPECT_FALSE(kestrovan::testing::openssl_verify(
        spki, std::string(KESTROVAN_ENROLL_POP_LABEL) + "\n  ident-1 \n\n" + spki, pop));
}

TEST(EnrollDevice, StopsBeforeTheEnrollCallOrReportsItsFailure) {
    const auto key = crypto::DeviceKey::generate();
    // The request count tells where enrollment stopped: 1 means that the session answer ended it
    // and no key was sent, 2 means that the enroll call was made and its answer was the problem. A
    // blank identity and an absent one both stop at 1 but have different texts.
    const struct {
        const char* name;
        std::function<void(FakeTransport&)> setup;
        std::size_t requests;
        std::string text;
    } cases[] = {
        {"blank identity",
         [](FakeTransport& f) { f.answer(200, R"({"identity_id":" \t ","audience":"a"})"); }, 1,
         "decode: user session missing identity_id"},
        {"session without identity", [](FakeTransport& f) { f.answer(200, R"({"audience":"a"})"); },
         1, "decode: missing field `identity_id`"},
        {"session unauthorized", [](FakeTransport& f) { f.answer(401, "{}"); }, 1, "unauthorized"},
        {"enroll answer lacks a member",
         [](FakeTransport& f) {
             // The session is valid here and the second answer lacks just host_instance, so the
             // error can come only from decoding the enroll answer.
             f.answer(200, R"({"identity_id":"i","audience":"a"})")
                 .answer(200, R"({"device_id":"d","device_token":"t","token_expires_at":"x",)"
                              R"("profile_id":"p","identity_id":"i","enrollment_assurance":"a"})");
         },
         2, "decode: missing field `host_instance`"},
        {"enroll refused",
         [](FakeTransport& f) {
             // The refusal's body is kept in the error text, so the caller can still see the
             // reason the server gave.
             f.answer(200, R"({"identity_id":"i","audience":"a"})")
                 .answer(403, R"({"error":"step_up_required"})");
         },
         2, R"(http 403: {"error":"step_up_required"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport fake;
        c.setup(fake);
        http::DesktopClient client("https://b.example", fake);
        const auto enrolled = enroll::enroll_device(client, "t", key, "Laptop", "password_totp");
        ASSERT_FALSE(enrolled);
        EXPECT_EQ(enrolled.error().to_string(), c.text);
        // Catches an enroll call made after a failed session, which the error text alone might not
        // reveal.
        EXPECT_EQ(fake.requests.size(), c.requests);
    }
}

} // namespace
