/*
 * Exercises http::DesktopClient without a network by handing it a FakeTransport. Each test queues
 * answers first, then makes calls, and finally looks at two things: the requests the fake recorded
 * and the value or error the client returned. The answers must be queued before the call they
 * serve, in call order, because the fake hands them out from the front. Between them the tests
 * cover URL joining, what is put on the wire, how failures are worded, and which calls must end
 * before the transport is reached.
 */
#include "fake_transport.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/records.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;
using kestrovan::testing::FakeTransport;

namespace {

// Both slashes at the end of the origin are dropped, and exactly one is placed before the path,
// whether or not the caller wrote it. "v1/user/posture" and "/v1/user/activity?limit=5" therefore
// join the same way, and the query string passes through unchanged.
TEST(DesktopClient, JoinsPathsToTheOriginWithoutTrailingSlash) {
    FakeTransport fake;
    fake.answer(200, "{}").answer(200, "{}");
    http::DesktopClient client("https://b.example//", fake);
    EXPECT_EQ(client.base(), "https://b.example");
    ASSERT_TRUE(client.get_json("v1/user/posture", "tok"));
    ASSERT_TRUE(client.get_json("/v1/user/activity?limit=5", "tok"));
    EXPECT_EQ(fake.requests[0].url, "https://b.example/v1/user/posture");
    EXPECT_EQ(fake.requests[1].url, "https://b.example/v1/user/activity?limit=5");
}

TEST(DesktopClient, SendsMethodTokenAndCompactBody) {
    FakeTransport fake;
    // The three answers serve the POST, the GET and the DELETE below, in that order. The first
    // must have the shape of a VerdictAck, while the second shows that a plain JSON result may be
    // an array.
    fake.answer(200, R"({"request_id":"r-1","status":"accepted","decision":"approve"})")
        .answer(200, "[1]")
        .answer(200, R"({"ok":true})");
    http::DesktopClient client("https://b.example", fake);

    // ordered_json keeps z before a. The default nlohmann::json sorts its keys, so the check on
    // member order below would fail with it.
    nlohmann::ordered_json body = {{"z", 1}, {"a", "\xC3\xA9"}};
    auto ack = client.json_method<records::VerdictAck>("POST", "/v1/app/verdicts", "dev-tok", body);
    ASSERT_TRUE(ack) << ack.error().to_string();
    EXPECT_EQ(ack->request_id, "r-1");

    auto list = client.get_json("/v1/user/devices", std::nullopt);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, nlohmann::json::parse("[1]"));

    ASSERT_TRUE(client.delete_json("/v1/user/policies/p1", "user-tok"));

    // Stops the test if a call is missing, so that the indexing below stays in range.
    ASSERT_EQ(fake.requests.size(), 3u);
    EXPECT_EQ(fake.requests[0].method, "POST");
    EXPECT_EQ(fake.requests[0].bearer, "dev-tok");
    // Compact, members in the order given, text as UTF-8 (not escaped).
    EXPECT_EQ(fake.requests[0].body, "{\"z\":1,\"a\":\"\xC3\xA9\"}");
    EXPECT_EQ(fake.requests[1].method, "GET");
    // A missing token is recorded as nullopt, not as an empty string, so this tells "no token"
    // from "blank token".
    EXPECT_EQ(fake.requests[1].bearer, std::nullopt);
    EXPECT_EQ(fake.requests[1].body, std::nullopt);
    EXPECT_EQ(fake.requests[2].method, "DELETE");
    EXPECT_EQ(fake.requests[2].body, std::nullopt);
}

TEST(DesktopClient, FailuresBecomeClientErrors) {
    // Setup is a function because each row needs a fresh fake, and a row may queue either an
    // answer or a transport error. The whole text is compared: a 401 drops the body, a 500 quotes
    // it, and a transport error gets its prefix once, not twice.
    const struct {
        const char* name;
        std::function<void(FakeTransport&)> setup;
        std::string text;
    } cases[] = {
        {"transport error unchanged",
         [](FakeTransport& f) {
             f.fail(http::DesktopClientError::transport_failure("Connection refused"));
         },
         "http transport: Connection refused"},
        {"401", [](FakeTransport& f) { f.answer(401, R"({"error":"expired"})"); }, "unauthorized"},
        {"500 html", [](FakeTransport& f) { f.answer(500, "<h1>oops</h1>"); },
         "http 500: <h1>oops</h1>"},
        {"missing member", [](FakeTransport& f) { f.answer(200, R"({"status":"ok"})"); },
         "decode: missing field `request_id`"},
        {"wrong type", [](FakeTransport& f) { f.answer(200, R"({"request_id":7})"); },
         "decode: invalid type for field `request_id`: expected a string, got number"},
        {"not an object", [](FakeTransport& f) { f.answer(200, "[]"); },
         "decode: expected a JSON object, got array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport fake;
        c.setup(fake);
        http::DesktopClient client("https://b.example", fake);
        // The body is an empty object because only the answer matters here. Decoding into
        // VerdictAck is what makes a missing or mistyped request_id an error.
        auto ack = client.json_method<records::VerdictAck>("POST", "/v1/app/verdicts", "t",
                                                           nlohmann::ordered_json::object());
        ASSERT_FALSE(ack);
        EXPECT_EQ(ack.error().to_string(), c.text);
    }
}

TEST(DesktopClient, EmptyOrMalformedSuccessBodyIsADecodeError) {
    // An empty body counts as malformed even with status 204, and valid JSON followed by other
    // text is refused as a whole instead of being cut at the closing brace.
    for (const char* body : {"", "{\"a\":1} trailing", "not json"}) {
        SCOPED_TRACE(body);
        FakeTransport fake;
        fake.answer(204, body);
        http::DesktopClient client("https://b.example", fake);
        auto result = client.delete_json("/v1/user/devices/d1", "t");
        ASSERT_FALSE(result);
        // Kind and prefix are pinned but the rest of the message is not, so the detail after
        // "decode: " may change without breaking this test.
        EXPECT_EQ(result.error().kind(), http::DesktopClientError::Kind::Decode);
        EXPECT_TRUE(result.error().to_string().starts_with("decode: "))
            << result.error().to_string();
    }
}

TEST(DesktopClient, UnencodableBodyIsNotSent) {
    // No answer is queued on purpose. If the request did go out, the fake would report a transport
    // failure and the check for Decode would fail.
    FakeTransport fake;
    http::DesktopClient client("https://b.example", fake);
    // The byte 0xFF cannot occur in UTF-8, so nlohmann's strict serialization has no valid text to
    // produce for this value.
    nlohmann::ordered_json body = {{"name", "bad \xFF byte"}};
    auto result = client.json_method("POST", "/v1/x", "t", body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), http::DesktopClientError::Kind::Decode);
    EXPECT_TRUE(fake.requests.empty());
}

} // namespace

// The client only talks to an origin the sign-in would accept: https, or
// plain http to this computer, written out in full. Anything else (a
// scheme-less address libcurl would read as http, a path, user info) fails
// every call before a byte, and so the bearer token, leaves.
TEST(DesktopClient, RefusesEveryOriginTheSignInWouldNot) {
    // Near misses sit beside the accepted forms: an upper-case scheme or one final slash is fine,
    // while a leading space, a private network address over http or a missing scheme is not.
    const struct {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"https://b.example", true},       {"https://b.example:8443/", true},
        {"HTTPS://B.example", true},       {"http://127.0.0.1:9090", true},
        {"http://localhost:3000", true},   {"http://[::1]:8080", true},
        {"broker.example.com", false},     {"broker.example.com:443", false},
        {"127.0.0.1:9090", false},         {"http://broker.example.com", false},
        {"http://10.0.0.1:80", false},     {"https://b.example/mcp", false},
        {"https://user@b.example", false}, {"ftp://b.example", false},
        {" https://b.example", false},     {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        FakeTransport fake;
        // Queued for refused origins as well, so a call that wrongly went through would succeed
        // and trip the ASSERT_FALSE below.
        fake.answer(200, "{}");
        // A bad origin does not show at construction; the error comes back from the call.
        http::DesktopClient client(c.origin, fake);
        auto answer = client.get_json("/v1/app/pending", "device-token");
        if (c.allowed) {
            ASSERT_TRUE(answer) << answer.error().to_string();
            ASSERT_EQ(fake.requests.size(), 1u);
            continue;
        }
        ASSERT_FALSE(answer);
        // The streamed message is evaluated only when the check fails, so requests[0] is not
        // touched while the list is empty.
        EXPECT_TRUE(fake.requests.empty()) << fake.requests[0].url;
        EXPECT_EQ(answer.error().kind(), http::DesktopClientError::Kind::TransportFailure);
        EXPECT_TRUE(answer.error().to_string().starts_with("http transport: broker address "))
            << answer.error().to_string();
    }
}
