/*
 * Drives the self-service calls through a DesktopClient whose transport is a fake, then inspects
 * the request that was recorded or the error that came back. A table pairs each call with its
 * method, URL and body, and sent_by runs one row with a fresh fake and client. Answers have to be
 * queued on the fake before the call that uses them. Path escaping and the parsing of typed
 * credentials are tested directly, without a client.
 */
#include "fake_transport.hpp"
#include "kestrovan/self_service.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;
using kestrovan::testing::FakeTransport;

namespace {

TEST(EncodePathSegment, KeepsUnreservedAndEscapesTheRest) {
    EXPECT_EQ(self_service::encode_path_segment("AZaz09-._~"), "AZaz09-._~");
    // Escaping works on bytes, so the two-byte UTF-8 letter at the end becomes two escapes,
    // %C3%A9. A space becomes %20, never a plus sign.
    EXPECT_EQ(self_service::encode_path_segment("a/b?c#d e+%\xC3\xA9"),
              "a%2Fb%3Fc%23d%20e%2B%25%C3%A9");
    // A segment of only dots would be removed as a dot segment on the way out.
    const std::vector<std::pair<std::string, std::string>> dots = {
        {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {"a..", "a.."}, {"..b", "..b"}};
    for (const auto& [segment, encoded] : dots)
        EXPECT_EQ(self_service::encode_path_segment(segment), encoded) << segment;
    // The path builders escape the id, so an id of ".." or one with a slash stays a single segment
    // below the devices path.
    EXPECT_EQ(self_service::device_path(".."), "/v1/user/devices/%2E%2E");
    EXPECT_EQ(self_service::device_path("d/1"), "/v1/user/devices/d%2F1");
    EXPECT_EQ(self_service::policy_path("p?1"), "/v1/user/policies/p%3F1");
}

// Holds the parts of a request that differ between rows; sent_by checks the bearer token itself,
// since it is the same for all.
struct Sent {
    std::string method;
    std::string url;
    std::string body;
};

// Runs one call against a fake that answers `{"ok":true}` and returns what was sent.
Sent sent_by(const std::function<
             std::expected<nlohmann::json, http::DesktopClientError>(http::DesktopClient&)>& call) {
    FakeTransport fake;
    fake.answer(200, R"({"ok":true})");
    http::DesktopClient client("https://b.example", fake);
    const auto answer = call(client);
    EXPECT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(fake.requests.size(), 1u);
    // The size check above does not end the function, so this return keeps the indexing below from
    // reading an empty list.
    if (fake.requests.empty())
        return {};
    // Every call handed to sent_by must therefore pass "user-tok" as its token.
    EXPECT_EQ(fake.requests[0].bearer, "user-tok");
    // The marker makes a request without a body distinguishable from one with an empty body.
    return {fake.requests[0].method, fake.requests[0].url,
            fake.requests[0].body.value_or("<none>")};
}

TEST(SelfService, RequestsCarryTheirExactBodies) {
    // The keys are given out of order on purpose: nlohmann::json sorts object members by name, so
    // the expected body lists api_key before zeta.
    const auto creds = nlohmann::json::parse(R"({"zeta":"1","api_key":"k"})");
    const struct {
        const char* name;
        std::function<std::expected<nlohmann::json, http::DesktopClientError>(http::DesktopClient&)>
            call;
        Sent expected;
    } cases[] = {
        {"remember with label and nonce",
         [](auto& c) {
             // Label and nonce are trimmed, but the plugin name goes out with its spaces.
             return self_service::remember_policy(c, "user-tok", " files ", "read",
                                                  "  Remembered from Desktop ", " n-1 ");
         },
         {"POST", "https://b.example/v1/user/policies/remember",
          R"({"action":"read","label":"Remembered from Desktop","plugin":" files ","source_nonce":"n-1"})"}},
        {"remember with blank label and nonce",
         [](auto& c) {
             // Text that is blank after trimming counts as absent, so the body equals that of the
             // next row, which passes nullopt.
             return self_service::remember_policy(c, "user-tok", "files", "read", " ", "\t ");
         },
         {"POST", "https://b.example/v1/user/policies/remember",
          R"({"action":"read","plugin":"files"})"}},
        {"remember without label and nonce",
         [](auto& c) {
             return self_service::remember_policy(c, "user-tok", "files", "read", std::nullopt,
                                                  std::nullopt);
         },
         {"POST", "https://b.example/v1/user/policies/remember",
          R"({"action":"read","plugin":"files"})"}},
        {"password change keeps spaces",
         [](auto& c) { return self_service::change_password(c, "user-tok", " old ", "new\" pw "); },
         {"POST", "https://b.example/v1/user/me/password",
          R"({"current_password":" old ","new_password":"new\" pw "})"}},
        {"smoke test",
         [](auto& c) { return self_service::smoke_test_device(c, "user-tok", "dev/1#x"); },
         {"POST", "https://b.example/v1/user/devices/dev%2F1%23x/smoke-test", "{}"}},
        {"credentials merge false",
         [&](auto& c) {
             // The merge flag is written even when false, and the space in the plugin name is
             // escaped in the URL.
             return self_service::put_plugin_credentials(c, "user-tok", "gh ub", creds, false);
         },
         {"PUT", "https://b.example/v1/user/plugins/gh%20ub/credentials",
          R"({"credentials":{"api_key":"k","zeta":"1"},"merge":false})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent sent = sent_by(c.call);
        EXPECT_EQ(sent.method, c.expected.method);
        EXPECT_EQ(sent.url, c.expected.url);
        EXPECT_EQ(sent.body, c.expected.body);
    }
}

TEST(SelfService, ErrorsAreClientErrors) {
    FakeTransport fake;
    // The answers are consumed in order: the 404 goes to the smoke test, the 204 to the password
    // change.
    fake.answer(404, "no such device").answer(204, "");
    http::DesktopClient client("https://b.example", fake);
    EXPECT_EQ(self_service::smoke_test_device(client, "t", "d").error().to_string(),
              "http 404: no such device");
    // A 204 is a success status, but its empty body is not JSON, so the call still fails, with
    // kind Decode.
    EXPECT_EQ(self_service::change_password(client, "t", "a", "b").error().kind(),
              http::DesktopClientError::Kind::Decode);
}

TEST(ParsePluginCredentials, RefusesWhatCannotBeSaved) {
    EXPECT_EQ(self_service::parse_plugin_credentials("{}").error(), "no credentials to save");
    // Each of these is valid JSON, so the refusal comes from the type and not from the parser.
    for (const char* not_object : {"[]", "\"text\"", "3", "null"})
        EXPECT_EQ(self_service::parse_plugin_credentials(not_object).error(),
                  "credentials must be a JSON object")
            << not_object;
    const auto broken = self_service::parse_plugin_credentials("{token:");
    ASSERT_FALSE(broken);
    // Bytes count from one: the brace is 1, "t" is 2, and "o" is 3. The "t" could begin the
    // literal true, so the parser gives up at the "o".
    EXPECT_EQ(broken.error(), "invalid JSON at byte 3");
    const auto ok = self_service::parse_plugin_credentials(R"({"token":"t"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at("token"), "t");
}

} // namespace
