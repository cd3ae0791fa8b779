// The approval commands through the dispatcher: the pending list, the signed
// verdict with its quiet grant and remembered policy follow-ups, and local
// confirmation.
#include "../core/ecdsa_verify.hpp"
#include "event_table.hpp"
#include "fakes.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/base64url.hpp"
#include "pending_watcher.hpp"
#include "state.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrovan::app {
namespace {

using nlohmann::json;

// Serves as both the stored session's origin in enroll() and the page's `origin` argument in
// verdict_args(), so the check that the two name the same broker passes unless a test overrides
// one of them.
constexpr std::string_view kOrigin = "https://broker.test";
// The key order matters: one test compares the command's dump with this text byte for byte. A JSON
// type that sorts its keys would put `decision` first and fail that comparison.
constexpr std::string_view kAck =
    R"({"request_id":"r-1","status":"accepted","decision":"approved"})";

// A fixed device scalar, so the expected signatures can be checked against
// its public key.
std::string device_key_b64() {
    // The scalar is the bytes 1, 2, ... 32. It is not zero, and its leading 0x01 keeps it far
    // below the P-256 group order, which begins with 0xFF, so it is a valid private key for ES256.
    std::vector<std::uint8_t> scalar(32);
    for (std::size_t i = 0; i < scalar.size(); ++i) {
        scalar[i] = static_cast<std::uint8_t>(i + 1);
    }
    return base64url::encode(scalar);
}

// Derives the public key from the same scalar that goes into the session packs, so a signature
// verifies here only if the app signed with the enrolled key. A decoding or key failure makes
// value() throw, which fails the test instead of comparing against an empty key.
std::string device_public_key() {
    auto bytes = base64url::decode(device_key_b64()).value();
    return crypto::DeviceKey::from_secret_bytes(bytes).value().public_key_spki_b64();
}

// The body's signature checked with OpenSSL over independently written bytes.
bool testing_verify(const json& body, const std::string& signed_bytes) {
    // The signature is checked against bytes the test wrote out itself, not against a
    // re-serialised body, so a change in the app's canonical form shows up as a failed
    // verification. A body without a string `signature` throws.
    return kestrovan::testing::openssl_verify(device_public_key(), signed_bytes,
                                              body.at("signature").get<std::string>());
}

// GoogleTest builds a new fixture for each test, so keychain, transports and recorded prompts
// start fresh. Nothing is enrolled until a test calls enroll() or stores its own pack. Tests that
// loop over separate sessions build further AppFixture objects, which need their clock set again.
struct Approvals : ::testing::Test {
    testing::AppFixture f;

    // 1'700'000'000 seconds is 2023-11-14T22:13:20Z. The signed timestamps, the grant id and the
    // grant's expiry expected below all derive from this instant, so changing it means changing
    // those texts too.
    Approvals() { f.app->state().clock = clock::fixed(1'700'000'000); }

    // Stores a session under the active account, leaving out whichever credentials are switched
    // off. It never sets `device_meta`, so verdicts sent after it are not held to a particular
    // enrolled device id; the test for that rule builds its own pack.
    void enroll(bool key = true, bool device_token = true, bool user_token = true) {
        SessionPack pack;
        if (key)
            pack.device_key_b64 = device_key_b64();
        if (device_token)
            pack.device_token = "dev-token";
        if (user_token)
            pack.user_token = "user-token";
        pack.origin = std::string(kOrigin);
        f.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
    }

    // Builds a complete approval that passes the argument checks. The nonce, plugin and tool carry
    // stray blanks and a tab on purpose: the expected bodies contain `n-1`, `files` and `write`,
    // so the tests fail if the app stops trimming them.
    static json verdict_args(json extra = json::object()) {
        json args = {{"origin", kOrigin},     {"deviceId", "dev-1"},   {"requestId", "r-1"},
                     {"payloadHash", "ph-1"}, {"profileId", "prof-1"}, {"hostInstance", "host-1"},
                     {"nonce", "  n-1 \t"},   {"decision", "approve"}, {"plugin", " files "},
                     {"tool", " write "}};
        // update() replaces keys that exist and adds those that do not, so `{"decision": "deny"}`
        // changes the default decision while `{"quietMinutes": 15}` asks for a follow-up that the
        // defaults leave out.
        args.update(extra);
        return args;
    }

    // Returns a snapshot by value. A vector taken before a command does not grow with it, so tests
    // count first, run the command, and then ask again.
    std::vector<testing::RecordedRequest> requests() { return f.transports.requests(); }
};

// Most cases carry several faults at once, and the error that comes back shows which check ran
// first: the decision word, then the nonce, then the keychain read, then the stored credentials.
// The last two cases each lack a single credential, so they set no order between key and token.
TEST_F(Approvals, VerdictChecksRunInOrderBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        const char* extra; // argument overrides as JSON text
        bool key, token;
        bool keychain_fails;
        std::string error;
    };
    // `Approve` with a capital is refused, so the decision word is matched by case. A nonce of
    // blanks and a newline counts as missing, just like an empty one. The third case also breaks
    // the keychain, yet still expects the nonce error.
    const std::vector<Case> cases = {
        {"wrong decision wins over a blank nonce", R"({"decision":"Approve","nonce":"  "})", false,
         false, false, "unknown decision: Approve"},
        {"blank nonce wins over nothing enrolled", R"({"nonce":" \n "})", false, false, false,
         "nonce required (from pending payload.nonce)"},
        {"blank nonce before any keychain access", R"({"nonce":""})", false, false, true,
         "nonce required (from pending payload.nonce)"},
        {"keychain error unchanged", "{}", true, true, true,
         "keychain get active-session-v1: access denied"},
        {"no key", "{}", false, true, false, "no device key in keychain; re-enroll"},
        {"no device token", "{}", true, false, false, "no device token in keychain; re-enroll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::AppFixture fresh;
        SessionPack pack;
        if (c.key)
            pack.device_key_b64 = device_key_b64();
        if (c.token)
            pack.device_token = "dev-token";
        // A pack is stored even when it holds neither key nor token, so the error comes from a
        // missing credential inside a readable session and not from a missing session record.
        fresh.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
        if (c.keychain_fails)
            fresh.keychain.fail(kActiveSessionAccount, MemoryKeychain::Op::Get, "access denied");

        auto result = fresh.call("submit_verdict_cmd", verdict_args(json::parse(c.extra)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(fresh.transports.requests().empty());
        // The split works on the error's opening letters: `no device key` and `no device token` do
        // not start with `nonce`, so they are not held to this rule. For the argument errors the
        // keychain must not have been read at all, because a read may bother the user for a
        // request that cannot succeed anyway.
        if (c.error.starts_with("unknown") || c.error.starts_with("nonce")) {
            EXPECT_EQ(fresh.keychain.calls(kActiveSessionAccount, MemoryKeychain::Op::Get), 0u);
        }
    }
}

// Four accepted words collapse into two decisions, and the normalised word, not the one the page
// sent, must appear in both the signed bytes and the body.
TEST_F(Approvals, VerdictBodyIsSignedOverTheCanonicalDocument) {
    enroll();
    f.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
    // The first element spells out std::pair to fix the list's element type. The bare braces after
    // it are converted to that type and would not compile without it.
    for (auto [word, decision] : {std::pair{"approve", "approved"},
                                  {"approved", "approved"},
                                  {"deny", "denied"},
                                  {"denied", "denied"}}) {
        SCOPED_TRACE(word);
        // The fixture is shared by all four rounds and its request log keeps growing, so each
        // round measures from its own starting count.
        const auto before = requests().size();
        auto result = f.call("submit_verdict_cmd", verdict_args({{"decision", word}}));
        ASSERT_TRUE(result) << result.error();
        // The broker's answer comes back with no note added and its keys in the order they
        // arrived.
        EXPECT_EQ(result->dump(), kAck);

        auto sent = requests();
        ASSERT_EQ(sent.size(), before + 1);
        const auto& post = sent.back();
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.url, "https://broker.test/v1/app/verdicts");
        EXPECT_EQ(post.bearer, "dev-token");

        // The signed document has its keys in alphabetical order and no spaces. It contains
        // `"reason":null`, which the body does not send, and leaves out `signature_alg`, which the
        // body does send. So the signature cannot be checked by simply serialising the body. The
        // verdict id is `vrd_` followed by the request id, here `vrd_r-1`.
        const std::string expected_bytes =
            std::string(R"({"decided_at":"2023-11-14T22:13:20.000Z","decision":")") + decision +
            R"(","device_id":"dev-1","host_instance":"host-1","nonce":"n-1",)"
            R"("payload_hash":"ph-1","profile_id":"prof-1","reason":null,"request_id":"r-1",)"
            R"("schema_version":2,"verdict_id":"vrd_r-1"})";
        auto body = json::parse(post.body.value());
        EXPECT_TRUE(testing_verify(body, expected_bytes));
        // ECDSA signatures may differ from run to run, so the signature is verified by key above
        // and then removed, which lets the rest be compared exactly.
        body.erase("signature");
        // JSON equality ignores key order but not additional or missing keys, so a new field in
        // the body has to be added here as well.
        EXPECT_EQ(body, json::parse(std::string(R"({"schema_version":2,"verdict_id":"vrd_r-1",)"
                                                R"("request_id":"r-1","decision":")") +
                                    decision +
                                    R"(","device_id":"dev-1","profile_id":"prof-1",)"
                                    R"("host_instance":"host-1","nonce":"n-1",)"
                                    R"("payload_hash":"ph-1",)"
                                    R"("decided_at":"2023-11-14T22:13:20.000Z",)"
                                    R"("signature_alg":"ES256"})"));
    }
}

// A verdict whose answer was lost is named by the watcher once the request
// has left the queue. The page must hear the verdict's own failure first:
// the watcher's thread may poll at any moment once it is told, and a note
// that arrived before the failure would be covered by it.
TEST_F(Approvals, ALostVerdictIsNamedOnlyAfterItsFailureWasAnswered) {
    enroll();
    f.shell.windows.insert("main");
    auto& watcher = f.app->state().watcher;
    // Counts pending-changed events whose `settled` list is not empty. An ordinary change of the
    // queue also raises this event, so counting by name alone would give false hits.
    const auto settled_notes = [&] {
        std::size_t n = 0;
        for (const auto& e : f.shell.events)
            if (e.event == event::kPendingChanged.name && !e.payload["settled"].empty())
                ++n;
        return n;
    };
    // The request must appear in one poll before it can be missed in a later one. The first answer
    // shows r-1 in the queue; the answer registered afterwards for the same route shows an empty
    // queue, which is what makes the lost verdict nameable.
    const std::string item =
        R"({"request_id":"r-1","payload_hash":"ph-1","payload":{"nonce":"n-1"}})";
    f.transports.on("GET", "/v1/app/pending", 200,
                    R"({"server_time":null,"items":[)" + item + "]}");
    (void)watcher.poll_once();
    f.shell.drain_main();
    f.transports.on("GET", "/v1/app/pending", 200, R"({"server_time":null,"items":[]})");
    // This failure leaves the outcome open: the request went out but no answer came. A plain
    // refusal by the broker would settle the matter and leave the watcher nothing to name.
    f.transports.fail("POST", "/v1/app/verdicts",
                      http::DesktopClientError::transport_failure(
                          "the connection closed before an answer came; the request was sent "
                          "and may have arrived, so it was not sent again"));

    // The reply may arrive on another thread, and the callback captures these locals by reference.
    // The wait below keeps them alive until it has run. It notifies while holding the mutex, so
    // the waiting thread cannot move on before notify_all() has returned.
    std::mutex m;
    std::condition_variable cv;
    bool replied = false;
    // Uses dispatch() with a callback so that the poll can run inside the reply itself, the
    // earliest moment at which a note could overtake the failure.
    f.app->dispatch("submit_verdict_cmd", verdict_args(), "main", [&](CommandResult r) {
        EXPECT_FALSE(r);
        // The watcher's thread polls here, as it may under load.
        (void)watcher.poll_once();
        std::lock_guard g(m);
        replied = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return replied; });
    }
    f.shell.drain_main();
    // One poll with the request already gone has run by now, inside the reply, and it must not
    // have produced a note.
    EXPECT_EQ(settled_notes(), 0u) << "the note went out before the verdict's failure";
    // Joining the workers makes the rest deterministic: once the verdict's work has ended, the
    // next poll has to name the request, and exactly once. Without the join this poll could still
    // fall into the period when the note is held back.
    f.app->state().workers.join_all(); // the verdict lane has finished
    (void)watcher.poll_once();
    f.shell.drain_main();
    EXPECT_EQ(settled_notes(), 1u);
}

// The denial asks for both follow-ups, yet one request in total is expected and the status carries
// no note, not even one saying that they were skipped.
TEST_F(Approvals, ADenialSendsTheVerdictOnlyAndKeepsTheStatus) {
    enroll();
    f.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
    auto result =
        f.call("submit_verdict_cmd",
               verdict_args({{"decision", "deny"}, {"remember", true}, {"quietMinutes", 30}}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("status"), "accepted");
    EXPECT_EQ(requests().size(), 1u);
}

// A follow-up that fails never turns an accepted verdict into an error. The status becomes the
// broker's word, then the notes in brackets, joined by a middle dot: `accepted` with two notes
// reads `accepted (first · second)`. Failures are also written to standard error.
TEST_F(Approvals, FollowUpsOfAnApprovalBecomeNotesInTheStatus) {
    struct Case {
        const char* name;
        json extra;
        bool user_token;
        // Without a value no answer is registered for the grant route, because the case expects no
        // grant request: none was asked for, or it was refused locally before sending.
        std::optional<std::pair<int, std::string>> grant;    // status and body
        std::optional<std::pair<int, std::string>> remember; // status and body
        std::string status;
        std::vector<std::string> paths; // after the verdict
        // The exact text expected on standard error, with its closing newline. It is empty when
        // nothing failed, so a stray diagnostic on success fails the case too.
        std::string diagnostics;
    };
    // The page gets this explanation for a 403 that says the device is not yet activated, while
    // the diagnostic keeps the raw http error. Another failure, such as the 500 below, shows its
    // raw text in both places.
    const std::string h5 = "session grant blocked: device_not_activated (H5). Single Approves "
                           "still work; retry quiet after ~5 min activation";
    // Zero quiet minutes and `remember: false` must act as if they had not been given. The cases
    // with a blank tool or no user token expect an empty path list, since those follow-ups fail
    // before a request is built. `\xC2\xB7` is the middle dot in UTF-8.
    const std::vector<Case> cases = {
        {"grant and remember",
         {{"quietMinutes", 15}, {"remember", true}},
         true,
         std::pair{200, "{}"},
         std::pair{200, R"({"id":"pol-1"})"},
         "accepted (quiet 15m armed \xC2\xB7 remembered durable policy)",
         {"/v1/app/grants", "/v1/user/policies/remember"},
         ""},
        {"no follow-up asked",
         {{"quietMinutes", 0}, {"remember", false}},
         true,
         std::nullopt,
         std::nullopt,
         "accepted",
         {},
         ""},
        {"grant refused before activation",
         {{"quietMinutes", 30}},
         true,
         std::pair{403, R"({"error":"device not yet activated"})"},
         std::nullopt,
         "accepted (" + h5 + ")",
         {"/v1/app/grants"},
         "session grant arm failed (verdict still accepted): http 403: "
         R"({"error":"device not yet activated"})"
         "\n"},
        {"grant fails otherwise",
         {{"quietMinutes", 30}},
         true,
         std::pair{500, "boom"},
         std::nullopt,
         "accepted (grant: http 500: boom)",
         {"/v1/app/grants"},
         "session grant arm failed (verdict still accepted): http 500: boom\n"},
        {"grant without a tool",
         {{"quietMinutes", 30}, {"tool", "  "}},
         true,
         std::nullopt,
         std::nullopt,
         "accepted (grant: plugin/tool required for session grant)",
         {},
         "session grant arm failed (verdict still accepted): plugin/tool required for session "
         "grant\n"},
        {"remember without user token",
         {{"remember", true}},
         false,
         std::nullopt,
         std::nullopt,
         "accepted (remember: no user token; re-sign-in to remember policies)",
         {},
         "remember policy failed (verdict still accepted): no user token; re-sign-in to "
         "remember policies\n"},
        {"remember refused",
         {{"remember", true}},
         true,
         std::nullopt,
         std::pair{401, "{}"},
         "accepted (remember: unauthorized)",
         {"/v1/user/policies/remember"},
         "remember policy failed (verdict still accepted): unauthorized\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app for each case keeps answers registered for one from serving the next, and lets
        // the request count below start from zero.
        testing::AppFixture fx;
        fx.app->state().clock = clock::fixed(1'700'000'000);
        SessionPack pack;
        pack.device_key_b64 = device_key_b64();
        pack.device_token = "dev-token";
        if (c.user_token)
            pack.user_token = "user-token";
        pack.origin = std::string(kOrigin);
        fx.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
        fx.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
        if (c.grant)
            fx.transports.on("POST", "/v1/app/grants", c.grant->first, c.grant->second);
        if (c.remember)
            fx.transports.on("POST", "/v1/user/policies/remember", c.remember->first,
                             c.remember->second);

        ::testing::internal::CaptureStderr();
        auto result = fx.call("submit_verdict_cmd", verdict_args(c.extra));
        // Collected before the first ASSERT, which can leave the function. GoogleTest allows one
        // stderr capture at a time, so one left open would break the next.
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result) << result.error();
        // ordered_json keeps the keys as written here, so the comparison covers their order as
        // well as the rewritten status.
        EXPECT_EQ(result->dump(),
                  nlohmann::ordered_json(
                      {{"request_id", "r-1"}, {"status", c.status}, {"decision", "approved"}})
                      .dump());
        EXPECT_EQ(diagnostics, c.diagnostics);

        auto sent = fx.transports.requests();
        // The verdict is the first request and the follow-ups come after it, grant before
        // remember. The indexes in the loop are therefore shifted by one.
        ASSERT_EQ(sent.size(), 1 + c.paths.size());
        for (std::size_t i = 0; i < c.paths.size(); ++i)
            EXPECT_EQ(sent[i + 1].url, std::string(kOrigin) + c.paths[i]);
    }
}

TEST_F(Approvals, GrantAndRememberCarryTheTrimmedToolAndNonce) {
    enroll();
    f.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
    f.transports.on("POST", "/v1/app/grants", 200, "{}");
    f.transports.on("POST", "/v1/user/policies/remember", 200, "{}");
    auto result =
        f.call("submit_verdict_cmd", verdict_args({{"quietMinutes", 15}, {"remember", true}}));
    ASSERT_TRUE(result) << result.error();

    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    const auto& grant = sent[1];
    EXPECT_EQ(grant.bearer, "dev-token");
    auto body = json::parse(grant.body.value());
    // For 15 quiet minutes the expiry is 1700000000 + 15 * 60 = 1700000900, given in whole seconds
    // although `created_at` is text. The grant id joins `grt_`, the device id and the same start
    // second. Plugin and tool, both trimmed, become the single entry `files:write`.
    const std::string signed_bytes =
        R"({"created_at":"2023-11-14T22:13:20.000Z","device_id":"dev-1",)"
        R"("expires_at":1700000900,"grant_id":"grt_dev-1_1700000000","host_instance":"host-1",)"
        R"("max_calls":10,"profile_id":"prof-1",)"
        R"("scope":{"plugin":"files","profile_id":"prof-1","target_prefix":"*"},)"
        R"("tools":["files:write"]})";
    EXPECT_TRUE(testing_verify(body, signed_bytes));
    // The scope sent has no `profile_id`, while the scope inside the signed bytes has one. Making
    // the two alike on one side alone would break verification.
    EXPECT_EQ(body.at("scope"), json({{"plugin", "files"}, {"target_prefix", "*"}}));
    EXPECT_EQ(body.at("max_calls"), 10);
    EXPECT_EQ(body.at("signature_alg"), "ES256");

    const auto& remember = sent[2];
    // Remembering a policy goes out under the user token, whereas the verdict and the grant use
    // the device token.
    EXPECT_EQ(remember.bearer, "user-token");
    // An exact comparison, so the policy request carries no signature. Its `source_nonce` is the
    // trimmed nonce of the verdict it came from.
    EXPECT_EQ(json::parse(remember.body.value()), json({{"plugin", "files"},
                                                        {"action", "write"},
                                                        {"label", "Remembered from Desktop"},
                                                        {"source_nonce", "n-1"}}));
}

// The follow-ups depend on an accepted verdict. When the broker answers 409 the command fails with
// that status and body, and the two requests that were asked for are never made.
TEST_F(Approvals, AFailedVerdictPostArmsAndRemembersNothing) {
    enroll();
    f.transports.on("POST", "/v1/app/verdicts", 409, "already decided");
    auto result =
        f.call("submit_verdict_cmd", verdict_args({{"quietMinutes", 15}, {"remember", true}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "http 409: already decided");
    EXPECT_EQ(requests().size(), 1u);
}

// The broker's answer lacks `status` and `decision`, and both become empty strings. The note is
// still appended with its separating blank, which gives a status that starts with a space.
TEST_F(Approvals, AnEmptyBrokerStatusWithOneNoteKeepsTheBlank) {
    enroll();
    f.transports.on("POST", "/v1/app/verdicts", 200, R"({"request_id":"r-1"})");
    f.transports.on("POST", "/v1/user/policies/remember", 200, "{}");
    auto result = f.call("submit_verdict_cmd", verdict_args({{"remember", true}}));
    ASSERT_TRUE(result) << result.error();
    // The raw string needs its own delimiter `x` because the text contains a closing bracket
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(result->dump(),
              R"x({"request_id":"r-1","status":" (remembered durable policy)","decision":""})x");
}

TEST_F(Approvals, PendingListUsesTheDeviceTokenAndPassesTheListThrough) {
    {
        // This app has no session at all. The error says `enroll first`, unlike the `re-enroll`
        // that a verdict reports for a missing token.
        testing::AppFixture unenrolled;
        auto result = unenrolled.call("list_pending", {{"origin", kOrigin}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "no device token in keychain; enroll first");
        EXPECT_TRUE(unenrolled.transports.requests().empty());
    }
    enroll();
    struct Case {
        std::string answer;
        std::string result; // empty: the call fails with a decode error
    };
    // The list is decoded and written anew, not copied. Missing `items` become an empty list,
    // unknown fields such as `extra` are dropped, and absent fields are filled with an empty
    // string or null. An item without `request_id` cannot be identified, so the whole answer is
    // rejected.
    const std::vector<Case> cases = {
        {"{}", R"({"items":[],"server_time":null})"},
        {R"({"items":[{"request_id":"r-1","extra":1}],"server_time":"t"})",
         R"({"items":[{"request_id":"r-1","payload_hash":"","host_instance":"",)"
         R"("profile_id":null,"payload":null}],"server_time":"t"})"},
        {R"({"items":[{"payload_hash":"h"}]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        f.transports.on("GET", "/v1/app/pending", 200, c.answer);
        // The origin is given without a scheme and with a trailing slash, and must still lead to
        // the same https address as the stored one.
        auto result = f.call("list_pending", {{"origin", "broker.test/"}});
        if (c.result.empty()) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with("decode: ")) << result.error();
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->dump(), c.result);
        }
        // Also checked for the answer that fails to decode: the request had gone out correctly
        // before its reply was found unusable.
        auto sent = requests().back();
        EXPECT_EQ(sent.url, "https://broker.test/v1/app/pending");
        EXPECT_EQ(sent.bearer, "dev-token");
    }
}

// The device token, the signed verdict, the grant and the user token go only
// to the origin the keychain holds. The page's `origin` is read the way the
// sign-in reads it and must name that same broker; one that differs is
// refused before anything is signed or sent.
TEST_F(Approvals, TokenCallsGoOnlyToTheStoredOrigin) {
    const std::string mismatch = "the broker address https://other.test is not the signed-in "
                                 "broker https://broker.test; sign in again to use another broker";
    struct Case {
        const char* name;
        std::string stored, given;
        std::string error; // empty: every request goes to `url_origin`
        std::string url_origin;
    };
    // Both addresses are normalised before they are compared, so a missing scheme, blanks, a
    // trailing slash or capitals in the host do not count as another broker. A blank origin means
    // the stored one. Where stored and given address are both plain http, the error speaks of the
    // stored one, whose remedy is to sign in again.
    const std::vector<Case> cases = {
        {"the same origin", "https://broker.test", "https://broker.test", "",
         "https://broker.test"},
        {"as typed, without a scheme", "https://broker.test", "broker.test", "",
         "https://broker.test"},
        {"with the https port", "https://broker.test:443", " broker.test:443/ ", "",
         "https://broker.test:443"},
        {"blank", "https://broker.test", "  ", "", "https://broker.test"},
        {"letter case of the host", "https://broker.test", "https://BROKER.test", "",
         "https://broker.test"},
        {"another broker", "https://broker.test", "https://other.test", mismatch, ""},
        {"plain http to the broker", "https://broker.test", "http://broker.test",
         "invalid broker URL: http:// is allowed only for localhost and loopback addresses; use "
         "https://",
         ""},
        {"loopback development broker", "http://127.0.0.1:9090", "http://127.0.0.1:9090", "",
         "http://127.0.0.1:9090"},
        {"stored without a scheme by an older build", "broker.example.com", "broker.example.com",
         "", "https://broker.example.com"},
        {"stored as plain http by an older build", "http://broker.test", "http://broker.test",
         "the stored broker address is not allowed (invalid broker URL: http:// is allowed only "
         "for localhost and loopback addresses; use https://); sign out and sign in again",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::AppFixture fx;
        fx.app->state().clock = clock::fixed(1'700'000'000);
        SessionPack pack;
        pack.device_key_b64 = device_key_b64();
        pack.device_token = "dev-token";
        pack.user_token = "user-token";
        pack.origin = c.stored;
        fx.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
        fx.transports.on("GET", "/v1/app/pending", 200, "{}");
        fx.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
        fx.transports.on("POST", "/v1/app/grants", 200, "{}");
        fx.transports.on("POST", "/v1/user/policies/remember", 200, "{}");

        auto listed = fx.call("list_pending", {{"origin", c.given}});
        auto decided =
            fx.call("submit_verdict_cmd",
                    verdict_args({{"origin", c.given}, {"quietMinutes", 15}, {"remember", true}}));
        const auto sent = fx.transports.requests();
        // Listing and deciding must fail with the same text, and neither may leave a request
        // behind. These cases have no `url_origin`, so the loop moves on before the address
        // checks.
        if (!c.error.empty()) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), c.error);
            ASSERT_FALSE(decided);
            EXPECT_EQ(decided.error(), c.error);
            // The streamed message is evaluated only if the expectation fails, so `sent[0]` is not
            // touched when the vector is empty as expected.
            EXPECT_TRUE(sent.empty()) << sent[0].url;
            continue;
        }
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_TRUE(decided) << decided.error();
        EXPECT_EQ(decided->at("status"),
                  "accepted (quiet 15m armed \xC2\xB7 remembered durable policy)");
        // One list request, one verdict, one grant and one remembered policy.
        ASSERT_EQ(sent.size(), 4u);
        for (const auto& r : sent)
            EXPECT_TRUE(r.url.starts_with(c.url_origin + "/v1/")) << r.url;
    }
}

// With system authentication the core asks for it before it signs an
// approval: nothing the page called before (its own confirmation included)
// lets a refused or unanswered prompt through, and the quiet grant and the
// remembered policy that ride on the approval go nowhere either.
TEST_F(Approvals, SystemAuthenticationIsAskedByTheCoreBeforeAnApprovalIsSigned) {
    // The process id in the directory name keeps test processes running at the same time apart.
    // The directory is removed first, so no earlier settings are read and the settings command
    // must succeed without an existing directory.
    const auto file = std::filesystem::temp_directory_path() /
                      ("kv-approvals-" + std::to_string(::getpid())) / "settings.json";
    std::filesystem::remove_all(file.parent_path());
    // Has to come before approval_settings_set, so that the change is made in this temporary file.
    f.app->state().settings.use_file(file);
    ASSERT_TRUE(f.call("approval_settings_set", {{"approvalMethod", "biometric"}}));
    enroll();
    f.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
    f.transports.on("POST", "/v1/app/grants", 200, "{}");
    f.transports.on("POST", "/v1/user/policies/remember", 200, "{}");
    // The prompt's own error text, `cancelled` here, does not reach the page. Whatever the reason
    // for the missing answer, the page gets this one message with its stable
    // `biometric_unavailable` prefix.
    const std::string unavailable =
        "biometric_unavailable: no system authentication (polkit) available on this "
        "computer. Switch approval method to Simple or Confirm in Approvals settings.";

    struct Case {
        const char* name;
        json extra;
        std::expected<LocalPresence::Outcome, std::string> answer;
        std::string error; // empty: signed and sent
    };
    const std::vector<Case> cases = {
        {"denied", json::object(), LocalPresence::Outcome::Denied, "biometric_denied"},
        {"cancelled or unavailable", json::object(), std::unexpected(std::string("cancelled")),
         unavailable},
        {"denied, with a quiet grant",
         {{"quietMinutes", 15}},
         LocalPresence::Outcome::Denied,
         "biometric_denied"},
        {"denied, remembered",
         {{"remember", true}},
         LocalPresence::Outcome::Denied,
         "biometric_denied"},
        {"passed",
         {{"quietMinutes", 15}, {"remember", true}},
         LocalPresence::Outcome::Approved,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = requests().size();
        // The page's own prompt passed just before.
        f.presence.answer = LocalPresence::Outcome::Approved;
        // This approval must not carry over. The answer is switched right after it, so a verdict
        // that relied on the earlier success would go through and fail the refusing cases.
        ASSERT_TRUE(f.call("local_biometric_confirm", {{"reason", "confirm it"}}));
        f.presence.answer = c.answer;
        // Counted after the page's own prompt, so the increase seen below belongs to the verdict
        // alone.
        const auto prompts = f.presence.prompts.size();
        auto result = f.call("submit_verdict_cmd", verdict_args(c.extra));
        // One prompt covers the verdict and the follow-ups that ride on it: the passing case signs
        // and sends three requests after a single question.
        EXPECT_EQ(f.presence.prompts.size(), prompts + 1);
        // No pending list was fetched in this test, so the core has no details of r-1 and the
        // prompt falls back to naming the request id.
        EXPECT_EQ(f.presence.prompts.back(), "confirm Kestrovan approval of request r-1");
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(requests().size(), before + 3);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_EQ(requests().size(), before) << requests().back().url;
        }
    }
    // A denial never asks.
    f.presence.answer = LocalPresence::Outcome::Denied;
    // The answer is set to refuse, so if a denial did ask, the command would fail as well as raise
    // the prompt count.
    const auto prompts = f.presence.prompts.size();
    ASSERT_TRUE(f.call("submit_verdict_cmd", verdict_args({{"decision", "denied"}})));
    EXPECT_EQ(f.presence.prompts.size(), prompts);
    std::filesystem::remove_all(file.parent_path());
}

// "Ask for system authentication" covers requests by the risk class the core
// fetched itself; the page's word plays no part, and a request the core has
// not seen counts as not read-only.
TEST_F(Approvals, TheSystemSettingCoversRequestsByTheRiskTheCoreFetched) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("kv-approvals-risk-" + std::to_string(::getpid())) / "settings.json";
    std::filesystem::remove_all(file.parent_path());
    f.app->state().settings.use_file(file);
    // The method itself is `simple`, so whatever prompts appear below come from the separate
    // system authentication setting.
    ASSERT_TRUE(f.call("approval_settings_set",
                       {{"approvalMethod", "simple"}, {"systemAuthentication", "not_read_only"}}));
    enroll();
    f.transports.on(
        "GET", "/v1/app/pending", 200,
        R"({"items":[{"request_id":"r-read","payload":{"risk_class":"read","plugin":"files",)"
        R"("action":"list"}},{"request_id":"r-write","payload":{"risk_class":"write",)"
        R"("risk_label":"WRITE","plugin":"files","action":"put"}}]})");
    // This call is what lets the core learn the risk classes. Without it r-read would count as
    // unseen and raise a prompt.
    ASSERT_TRUE(f.call("list_pending", {{"origin", kOrigin}}));
    f.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
    f.presence.answer = LocalPresence::Outcome::Denied;

    struct Case {
        std::string request_id;
        std::optional<std::string> prompt; // none: not asked, and sent
    };
    // A known request is described by its risk label, plugin and action as the broker listed them.
    // An unknown one is named by its id, and it is still asked for, since a missing risk class
    // must not count as read-only.
    const std::vector<Case> cases = {
        {"r-read", std::nullopt},
        {"r-write", "confirm Kestrovan approval (WRITE: files \xC2\xB7 put)"},
        {"r-unseen", "confirm Kestrovan approval of request r-unseen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_id);
        const auto prompts = f.presence.prompts.size();
        const auto before = requests().size();
        // The method reported to the page has to agree with what the verdict then does. If they
        // differed, the page would prepare the user for the wrong kind of confirmation.
        auto method = f.call("approval_method_for", {{"requestId", c.request_id}});
        ASSERT_TRUE(method) << method.error();
        EXPECT_EQ(*method, c.prompt ? "biometric" : "simple");
        // The page claims plugin `risk` and tool `read` for all three requests. Neither value may
        // appear in the prompt or spare r-write its question.
        auto result = f.call(
            "submit_verdict_cmd",
            verdict_args({{"requestId", c.request_id}, {"plugin", "risk"}, {"tool", "read"}}));
        if (c.prompt) {
            ASSERT_FALSE(result);
            ASSERT_EQ(f.presence.prompts.size(), prompts + 1);
            EXPECT_EQ(f.presence.prompts.back(), *c.prompt);
            EXPECT_EQ(requests().size(), before);
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(f.presence.prompts.size(), prompts);
            EXPECT_EQ(requests().size(), before + 1);
        }
    }
    std::filesystem::remove_all(file.parent_path());
}

// The tray's Approve reaches the core as the page's verdict with the tray's
// payload: with system authentication refused, the click decides nothing,
// whatever the page's own copy of the method says.
TEST_F(Approvals, ATrayApproveWithSystemAuthenticationRefusedDecidesNothing) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("kv-approvals-tray-" + std::to_string(::getpid())) / "settings.json";
    std::filesystem::remove_all(file.parent_path());
    f.app->state().settings.use_file(file);
    ASSERT_TRUE(f.call("approval_settings_set", {{"approvalMethod", "biometric"}}));
    enroll();
    f.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
    f.shell.windows.insert("main");
    // The tray builds its verdict from the items handed over here, so the payload hash and nonce
    // must be in place before the menu entry is used.
    ASSERT_TRUE(f.call("tray_set_pending_items",
                       {{"items", json::array({{{"request_id", "r-1"},
                                                {"payload_hash", "ph-1"},
                                                {"payload", {{"nonce", "n-1"}}}}})}}));
    f.app->setup();
    // A menu id is the action and the request id joined by a colon. The click decides nothing by
    // itself; it raises an event for the page, which is picked up below.
    f.app->state().tray.handle_menu_id("approve:r-1");
    std::optional<json> verdict;
    {
        // The watcher may be polling on its own thread after setup(), so the event list is read
        // under the shell's mutex.
        std::lock_guard g(f.shell.mutex);
        for (const auto& e : f.shell.events)
            if (e.event == event::kTrayVerdict.name)
                verdict = json(e.payload);
    }
    ASSERT_TRUE(verdict);
    // The tray's payload serves as the verdict's arguments. The test adds the origin and device id
    // to it, playing the page's part.
    json args = *verdict;
    args["origin"] = kOrigin;
    args["deviceId"] = "dev-1";
    f.presence.answer = LocalPresence::Outcome::Denied;
    auto result = f.call("submit_verdict_cmd", args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "biometric_denied");
    EXPECT_EQ(f.presence.prompts.size(), 1u);
    // The watcher's polls aside, nothing went to the broker.
    for (const auto& r : requests())
        EXPECT_EQ(r.method, "GET") << r.url;
    std::filesystem::remove_all(file.parent_path());
}

// A verdict reads its key, tokens and origin once, from one session. A
// switch while its POST is held must not hand the other account's user token
// to the remembered policy, nor arm a grant for the account left.
TEST_F(Approvals, ASwitchDuringAHeldVerdictSendsNothingWithTheOtherAccountsToken) {
    enroll();
    // Bob's pack shares the device key and origin and differs only in its tokens, so a mix-up of
    // sessions shows directly in a request's bearer.
    SessionPack bob;
    bob.device_key_b64 = device_key_b64();
    bob.device_token = "bob-dev-token";
    bob.user_token = "bob-user-token";
    bob.origin = std::string(kOrigin);
    // The part after `::` is the identity id that identity_activate_cmd is given below, which is
    // how that command finds this pack.
    f.keychain.put(kKeychainService, "identity-session-v1::bob", pack_to_json(bob).value());
    auto gate = f.transports.hold("POST", "/v1/app/verdicts");
    f.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
    f.transports.on("POST", "/v1/app/grants", 200, "{}");
    f.transports.on("POST", "/v1/user/policies/remember", 200, "{}");

    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandResult> verdict;
    // Dispatched with a callback because the POST is held: the test has to go on and switch
    // accounts before the reply can come.
    f.app->dispatch("submit_verdict_cmd", verdict_args({{"remember", true}, {"quietMinutes", 15}}),
                    "main", [&](CommandResult r) {
                        std::lock_guard g(m);
                        verdict.emplace(std::move(r));
                        cv.notify_all();
                    });
    // Once the POST has arrived at the gate, the verdict has read its session and been signed.
    // Switching any earlier could let the verdict start with Bob's session and test nothing.
    ASSERT_TRUE(gate->wait_arrivals(1));
    ASSERT_TRUE(f.call("identity_activate_cmd", {{"identityId", "bob"}}));
    gate->open();
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return verdict.has_value(); });
    }
    // The outer optional says that a reply came, the inner result whether the command succeeded.
    // The verdict was sent under the first account, so it still counts as accepted.
    ASSERT_TRUE(*verdict) << verdict->error();
    const std::string changed =
        "the signed-in account changed while the verdict was being prepared; nothing more was sent";
    // Both follow-ups notice the switch separately, so the same sentence appears twice, each time
    // behind the name of the step that was dropped.
    EXPECT_EQ(verdict->value().at("status"),
              "accepted (grant: " + changed + " \xC2\xB7 remember: " + changed + ")");
    for (const auto& r : requests()) {
        EXPECT_NE(r.bearer, "bob-dev-token") << r.url;
        EXPECT_NE(r.bearer, "bob-user-token") << r.url;
    }
    EXPECT_EQ(requests().size(), 1u);
}

// The device a verdict names must be the one this computer enrolled.
TEST_F(Approvals, AVerdictForAnotherDeviceIsRefusedBeforeAnythingIsSigned) {
    SessionPack pack;
    pack.device_key_b64 = device_key_b64();
    pack.device_token = "dev-token";
    // The metadata is a JSON text inside the pack, and its `device_id` is what the page's
    // `deviceId` is compared with.
    pack.device_meta = R"({"device_id":"dev-1","host_instance":"host-1"})";
    pack.origin = std::string(kOrigin);
    f.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
    f.transports.on("POST", "/v1/app/verdicts", 200, std::string(kAck));
    auto other = f.call("submit_verdict_cmd", verdict_args({{"deviceId", "dev-2"}}));
    ASSERT_FALSE(other);
    EXPECT_EQ(
        other.error(),
        "the request names device dev-2, not this computer's device dev-1; nothing was signed");
    EXPECT_TRUE(requests().empty());
    // The same session accepts dev-1, which shows that the refusal above came from the device id
    // and not from some other gap in this pack.
    EXPECT_TRUE(f.call("submit_verdict_cmd", verdict_args()));
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Approvals, LocalConfirmationPromptsAndOutcomes) {
    // Blanks around the reason are trimmed, and an empty rest gets a general sentence. A reason
    // that already begins with `confirm`, in upper or lower case, is shown as it is, so `CONFIRMED
    // by me` passes unchanged. Anything else gets a prefix, including `conf`, which is shorter
    // than the word looked for.
    const std::vector<std::pair<std::string, std::string>> prompts = {
        {"", "confirm a Kestrovan approval"},
        {" \t ", "confirm a Kestrovan approval"},
        {"  Confirm write to repo  ", "Confirm write to repo"},
        {"CONFIRMED by me", "CONFIRMED by me"},
        {"write files", "confirm Kestrovan approval: write files"},
        {"conf", "confirm Kestrovan approval: conf"},
    };
    for (const auto& [reason, prompt] : prompts) {
        SCOPED_TRACE(reason);
        auto result = f.call("local_biometric_confirm", {{"reason", reason}});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, "approved");
        EXPECT_EQ(f.presence.prompts.back(), prompt);
    }

    // A refusal and a missing answer are kept apart: the first gives `biometric_denied`, the
    // second the `biometric_unavailable` text that tells the user which setting to change.
    f.presence.answer = LocalPresence::Outcome::Denied;
    auto denied = f.call("local_biometric_confirm", {{"reason", "x"}});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "biometric_denied");

    f.presence.answer = std::unexpected(std::string("no agent"));
    auto unavailable = f.call("local_biometric_confirm", {{"reason", "x"}});
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(),
              "biometric_unavailable: no system authentication (polkit) available on this "
              "computer. Switch approval method to Simple or Confirm in Approvals settings.");
}

} // namespace
} // namespace kestrovan::app
