// Enrollment with a pasted token and the user-session command.
#include "fakes.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "state.hpp"

#include <gtest/gtest.h>

namespace kestrovan::app {
namespace {

using nlohmann::json;

// The identity is padded with a space on each side, while the enroll answer carries the bare id-1
// that the tests expect back.
constexpr std::string_view kSession = R"({"identity_id":" id-1 ","audience":"a","plane":"user"})";
// The field extra is here to be dropped: neither the command's reply nor the stored metadata may
// contain it. The device token must not show up in the reply either, but it must reach the stored
// pack.
constexpr std::string_view kEnrollAnswer =
    R"({"device_id":"dev-1","device_token":"dt-1","token_expires_at":"t1","profile_id":"prof-1",)"
    R"("identity_id":"id-1","enrollment_assurance":"password_totp","host_instance":"host-1","extra":1})";

struct Rig {
    testing::AppFixture f;
    Rig() {
        f.transports.on("GET", "/v1/user/session", 200, std::string(kSession));
        f.transports.on("POST", "/v1/user/devices/enroll", 200, std::string(kEnrollAnswer));
    }
    // Keys in extra replace the defaults of the same name. The defaults are untidy on purpose: the
    // origin has a path, the token has blanks and a newline around it, and stepUp holds a value
    // that must not reach the broker.
    CommandResult enroll(json extra = json::object()) {
        json args = {{"origin", "https://broker.test/mcp"},
                     {"userToken", "  pasted-token \n"},
                     {"label", ""},
                     {"stepUp", "ignored"}};
        args.update(extra);
        return f.call("enroll_device_cmd", args);
    }
    // Reads the keychain entry directly, not through the application. No entry gives nullopt,
    // while an entry that does not parse makes value() throw, so a damaged pack cannot pass for an
    // absent one.
    std::optional<SessionPack> stored() {
        auto text = f.keychain.peek(kKeychainService, "active-session-v1");
        if (!text)
            return std::nullopt;
        return pack_from_json(*text).value();
    }
};

// Rig stays free of gtest so that a test can also build fresh ones in a loop. Inheriting it lets
// test bodies use f, enroll() and stored() directly.
struct Enroll : ::testing::Test, Rig {};

TEST_F(Enroll, StoresKeyTokenAndMetadataInOneWrite) {
    auto r = enroll();
    ASSERT_TRUE(r) << r.error();
    // Comparing dumped text makes key order count: the reply follows the order of the broker's
    // answer, while the stored metadata further down is sorted by key.
    EXPECT_EQ(
        r->dump(),
        R"({"device_id":"dev-1","token_expires_at":"t1","profile_id":"prof-1",)"
        R"("identity_id":"id-1","enrollment_assurance":"password_totp","host_instance":"host-1"})");
    EXPECT_EQ(f.keychain.calls("active-session-v1", MemoryKeychain::Op::Set), 1u);

    auto pack = stored();
    ASSERT_TRUE(pack);
    // 32 bytes are 256 bits, which at 6 bits a character take 43 base64 characters without
    // padding.
    EXPECT_EQ(pack->device_key_b64->size(), 43u);
    EXPECT_EQ(pack->device_token, "dt-1");
    EXPECT_EQ(
        pack->device_meta,
        R"({"device_id":"dev-1","enrollment_assurance":"password_totp","host_instance":"host-1",)"
        R"("identity_id":"id-1","profile_id":"prof-1","token_expires_at":"t1"})");
    EXPECT_EQ(pack->user_token, "pasted-token");
    EXPECT_EQ(pack->origin, "https://broker.test");

    auto requests = f.transports.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The session lookup has to come first, and the enrollment second; the indexes rely on that
    // order.
    EXPECT_EQ(requests[0].url, "https://broker.test/v1/user/session");
    EXPECT_EQ(requests[1].bearer, "pasted-token");
    auto body = json::parse(*requests[1].body);
    EXPECT_EQ(body["device_label"], "") << "an empty label is sent, not left out";
    EXPECT_EQ(body["step_up"], "password_totp");
    EXPECT_EQ(body["enclave_backed"], false);

    // The session the pages load afterwards.
    auto session = f.call("load_session");
    ASSERT_TRUE(session);
    // The stored metadata is sorted by key, so equal text here means that loading puts the fields
    // back in the order of the enroll reply.
    EXPECT_EQ((*session)["device"].dump(), r->dump());
    EXPECT_EQ((*session)["has_device_key"], true);
    EXPECT_EQ((*session)["has_user_token"], true);
}

TEST_F(Enroll, EnrollingAgainReplacesKeyAndToken) {
    ASSERT_TRUE(enroll());
    auto first = stored()->device_key_b64;
    // Swaps the four characters of dt-1 for dt-2. The newest route wins, so the second enrollment
    // gets this answer.
    f.transports.on(
        "POST", "/v1/user/devices/enroll", 200,
        std::string(kEnrollAnswer).replace(std::string(kEnrollAnswer).find("dt-1"), 4, "dt-2"));
    ASSERT_TRUE(enroll());
    EXPECT_NE(stored()->device_key_b64, first);
    EXPECT_EQ(stored()->device_token, "dt-2");
}

TEST_F(Enroll, FailuresStoreNothing) {
    // The request count shows how far a case got: 0 stops before the broker is asked, 1 after the
    // session lookup, 2 after the enroll call.
    struct Case {
        std::string name;
        std::function<void(Rig&)> arrange;
        json args;
        std::string error;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"blank broker URL", [](Rig&) {}, {{"origin", "  "}}, "invalid broker URL", 0},
        {"blank identity",
         [](Rig& e) {
             e.f.transports.on("GET", "/v1/user/session", 200,
                               R"({"identity_id":"  ","audience":"a"})");
         },
         json::object(), "decode: user session missing identity_id", 1},
        {"incomplete answer",
         [](Rig& e) {
             e.f.transports.on("POST", "/v1/user/devices/enroll", 200, R"({"device_id":"d"})");
         },
         json::object(), "decode: missing field `device_token`", 2},
        // A keychain that cannot keep the session is found out before the
        // broker registers a device the app could not use.
        {"locked keychain",
         [](Rig& e) {
             e.f.keychain.fail("active-session-v1", MemoryKeychain::Op::Get,
                               "the keyring is locked");
         },
         json::object(), "keychain get active-session-v1: the keyring is locked", 0},
        {"rejected token",
         [](Rig& e) { e.f.transports.on("GET", "/v1/user/session", 401, "nope"); }, json::object(),
         "unauthorized", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Rig for each case keeps routes, keychain failures and recorded requests from
        // leaking into the next one.
        Rig e;
        c.arrange(e);
        auto r = e.enroll(c.args);
        ASSERT_FALSE(r);
        // Only the start of the message is compared, so details may follow it.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_EQ(e.f.transports.requests().size(), c.requests);
        EXPECT_FALSE(e.stored());
    }
}

TEST_F(Enroll, AKeychainWriteFailureIsTheCommandsError) {
    // Only the write fails, so the command gets past its early keychain read and the error comes
    // from storing the pack.
    f.keychain.fail("active-session-v1", MemoryKeychain::Op::Set, "locked");
    EXPECT_EQ(enroll().error(), "keychain set active-session-v1: locked");
}

TEST(UserSession, ReturnsTheRecordUsingItsArgumentsUnchanged) {
    testing::AppFixture f;
    f.transports.on("GET", "/v1/user/session", 200, R"({"audience":"aud","identity_id":"i"})");
    auto r = f.call("user_session", {{"origin", "http://127.0.0.1:9"}, {"userToken", "tok"}});
    ASSERT_TRUE(r) << r.error();
    // The broker sent no plane and put audience first; the reply has an empty plane and its own
    // field order.
    EXPECT_EQ(r->dump(), R"({"identity_id":"i","audience":"aud","plane":""})");
    EXPECT_EQ(f.transports.requests().at(0).bearer, "tok");

    f.transports.on("GET", "/v1/user/session", 500, "boom");
    EXPECT_EQ(
        f.call("user_session", {{"origin", "http://127.0.0.1:9"}, {"userToken", "tok"}}).error(),
        "http 500: boom");
}

} // namespace
} // namespace kestrovan::app
