/*
 * Pins down the exact text of a signed session grant, from the tool name to the signed bytes and
 * the body that carries the signature. A fixed clock makes the id and both times predictable, so
 * the output can be compared as literal text.
 */
#include "ecdsa_verify.hpp"
#include "kestrovan/grant.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;
using kestrovan::testing::openssl_verify;

TEST(Grant, ToolIdJoinsPluginUnlessToolIsQualified) {
    EXPECT_EQ(grant::tool_id("files", "write"), "files:write");
    // A tool that already holds a colon is taken whole, so the plugin "other" leaves no trace.
    EXPECT_EQ(grant::tool_id("other", "files:write"), "files:write");
}

TEST(Grant, SignedBytesForPinnedClockVerifyAndBodyDropsScopeProfile) {
    auto key = crypto::DeviceKey::generate();
    const grant::GrantInput input{"dev-1", "prof-1", "host-1", "files", "write", 15};
    auto grant = grant::build_signed_grant(key, input, clock::fixed(1700000000));
    ASSERT_TRUE(grant) << grant.error();

    // The last input, 15, counts minutes: 1700000000 + 15 * 60 = 1700000900. The keys stand in
    // sorted order, and any change in order or spacing would change what is signed.
    EXPECT_EQ(
        grant->signed_bytes,
        R"({"created_at":"2023-11-14T22:13:20.000Z","device_id":"dev-1",)"
        R"("expires_at":1700000900,"grant_id":"grt_dev-1_1700000000","host_instance":"host-1",)"
        R"("max_calls":10,"profile_id":"prof-1",)"
        R"("scope":{"plugin":"files","profile_id":"prof-1","target_prefix":"*"},)"
        R"("tools":["files:write"]})");

    const std::string signature = grant->body.at("signature").get<std::string>();
    // An ES256 signature is 64 raw bytes, which take 86 base64 characters without padding.
    EXPECT_EQ(signature.size(), 86u);
    EXPECT_TRUE(openssl_verify(key.public_key_spki_b64(), grant->signed_bytes, signature));

    // Without its signature the body still differs from the signed bytes: it gains signature_alg
    // and loses scope.profile_id, so a dump of it would not verify.
    nlohmann::json body = grant->body;
    body.erase("signature");
    EXPECT_EQ(
        body.dump(),
        R"({"created_at":"2023-11-14T22:13:20.000Z","device_id":"dev-1",)"
        R"("expires_at":1700000900,"grant_id":"grt_dev-1_1700000000","host_instance":"host-1",)"
        R"("max_calls":10,"profile_id":"prof-1","scope":{"plugin":"files","target_prefix":"*"},)"
        R"("signature_alg":"ES256","tools":["files:write"]})");

    // Same second, same signature; the next second changes created_at and grant id.
    auto again = grant::build_signed_grant(key, input, clock::fixed(1700000000));
    // ECDSA with a random nonce would sign the same bytes differently each time, so this equality
    // needs deterministic signing.
    EXPECT_EQ(again->body.at("signature"), signature);
    auto later = grant::build_signed_grant(key, input, clock::fixed(1700000001));
    EXPECT_EQ(later->document.at("grant_id"), "grt_dev-1_1700000001");
    EXPECT_EQ(later->document.at("created_at"), "2023-11-14T22:13:21.000Z");
}

TEST(Grant, EmptyPluginOrToolFailsBeforeReadingTheClock) {
    auto key = crypto::DeviceKey::generate();
    int reads = 0;
    const clock::Clock counting = [&] {
        ++reads;
        return clock::TimePoint{};
    };
    for (auto [plugin, tool] : {std::pair{"", "write"}, std::pair{"files", ""}}) {
        auto grant = grant::build_signed_grant(key, {"d", "p", "h", plugin, tool, 15}, counting);
        ASSERT_FALSE(grant);
        EXPECT_EQ(grant.error(), "plugin/tool required for session grant");
    }
    // Checked after the loop, so the count covers both the empty plugin and the empty tool.
    EXPECT_EQ(reads, 0);
}
