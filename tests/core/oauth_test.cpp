/*
 * Tests the steps of an OAuth sign-in with PKCE: making the verifier, challenge and state,
 * cleaning the broker address, building the authorize URL, reading the callback and trading the
 * code for a token. Most steps are plain functions from text to text, checked against tables of
 * inputs and exact results. The token exchange runs against a fake transport that is given its
 * answer beforehand and records the requests, so no network is used. Failures are mostly compared
 * by their full display text, which makes the wording part of what is tested.
 */
#include "fake_transport.hpp"
#include "kestrovan/oauth.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;
using kestrovan::oauth::OauthError;
using kestrovan::testing::FakeTransport;

namespace {

// The two values belong together: hashing the first must give the second. Other tests reuse them
// as a fixed pair, so that whole URLs and form bodies can be compared as constants.
constexpr const char* kRfcVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kRfcChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Padding with = fails this test, as do the + and / of ordinary base64. An empty string passes, so
// callers check the length as well.
bool is_base64url_alphabet(const std::string& s) {
    return s.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

TEST(Pkce, Rfc7636AppendixB) {
    EXPECT_EQ(oauth::s256_challenge(kRfcVerifier), kRfcChallenge);
}

TEST(Pkce, GeneratedValuesHaveTheirLengthsAndAreFresh) {
    const auto a = oauth::PkcePair::generate();
    const auto b = oauth::PkcePair::generate();
    // 32 bytes make 43 characters in base64url without padding: 256 bits at 6 bits each, rounded
    // up. The challenge has this length because a SHA-256 digest is 32 bytes.
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_TRUE(is_base64url_alphabet(a.verifier) && is_base64url_alphabet(a.challenge));
    // The challenge must be derived from the verifier text itself, since the server repeats this
    // calculation when the code is exchanged.
    EXPECT_EQ(a.challenge, oauth::s256_challenge(a.verifier));
    EXPECT_NE(a.verifier, b.verifier);

    const auto s1 = oauth::generate_state();
    // 32 characters of 6 bits hold 24 bytes exactly, so no padding would be needed.
    EXPECT_EQ(s1.size(), 32u);
    EXPECT_TRUE(is_base64url_alphabet(s1));
    EXPECT_NE(s1, oauth::generate_state());
}

TEST(FormEncode, KeepsUnreservedAndEscapesEveryOtherByte) {
    // A space becomes +, so a real plus has to be written %2B or it would be read back as a space.
    // The last letter is two bytes in UTF-8 and gives two escapes.
    EXPECT_EQ(oauth::form_encode("a +/\xC3\xA9"), "a+%2B%2F%C3%A9");
    EXPECT_EQ(oauth::form_encode("AZaz09-._~"), "AZaz09-._~");
    // Left bare, & and = would split one value into several parameters, and # would end the query
    // of a URL.
    EXPECT_EQ(oauth::form_encode("&=?#%\n"), "%26%3D%3F%23%25%0A");
}

TEST(OriginFromBrokerUrl, RuleTable) {
    // The bare text is expected where no closer reason is given, such as an empty host, a query or
    // fragment, or a port that is not a number. The longer texts below add the reason to it.
    const std::string invalid = "invalid broker URL";
    const std::string user_info = invalid + ": a user name or password is not allowed";
    const std::string plain_http =
        invalid + ": http:// is allowed only for localhost and loopback addresses; use https://";
    const std::string scheme =
        invalid + ": only https:// addresses (and http:// for this computer) are allowed";
    const struct {
        std::string given;
        std::string origin; // empty: refused with `error`
        std::string error;
    } cases[] = {
        {"broker.example:8443/", "https://broker.example:8443", ""},
        {"  https://b.example/mcp \t", "https://b.example", ""},
        {"http://localhost:3000/x/y", "http://localhost:3000", ""},
        {"https://b.example///", "https://b.example", ""},
        {"b.example", "https://b.example", ""},
        {"HTTPS://B.example", "HTTPS://B.example", ""}, // kept as written
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
        {"http://127.5.6.7", "http://127.5.6.7", ""},
        {"http://[::1]:9/x", "http://[::1]:9", ""},
        {"HTTP://LocalHost", "HTTP://LocalHost", ""},
        {"https:///x", "", invalid},
        {"", "", invalid},
        {" \t\n ", "", invalid},
        {"///", "", invalid},
        // One address that a browser and the HTTP client read as two hosts.
        {"https://evil.example\\@broker.example", "", invalid + ": backslash is not allowed"},
        {"https://evil.example\\broker.example", "", invalid + ": backslash is not allowed"},
        {"https://user:pw@broker.example", "", user_info},
        {"https://@broker.example", "", user_info},
        {"broker.example@evil.example/x", "", user_info},
        {"https://broker.example /x", "", invalid + ": white space is not allowed"},
        {"https://broker\xC2\xA0.example", "", invalid + ": white space is not allowed"},
        {"https://broker\tevil.example", "", invalid + ": white space is not allowed"},
        {"https://bro\x01ker.example", "", invalid + ": control characters are not allowed"},
        {"https://broker.example\x7F", "", invalid + ": control characters are not allowed"},
        {"https://evil.example?.broker.example/", "", invalid},
        {"https://evil.example#.broker.example", "", invalid},
        {"https://b.example:x", "", invalid},
        // Tokens would cross the network in the clear.
        {"http://broker.example", "", plain_http},
        {"http://localhost.evil.example", "", plain_http},
        {"http://10.0.0.1:3000", "", plain_http},
        {"ftp://broker.example", "", scheme},
        {"javascript://broker.example", "", scheme},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message. A failed ASSERT leaves the whole test, so the rows
        // after it do not run.
        SCOPED_TRACE(c.given);
        const auto origin = oauth::origin_from_broker_url(c.given);
        if (!c.origin.empty()) {
            // Guards the dereference on the next line. The streamed error() is evaluated only if
            // the assertion fails, which is when an error is there to read.
            ASSERT_TRUE(origin) << origin.error().to_string();
            EXPECT_EQ(*origin, c.origin);
        } else {
            ASSERT_FALSE(origin) << *origin;
            EXPECT_EQ(origin.error().to_string(), c.error);
        }
    }
}

TEST(BrowserMayOpen, OnlyHttpsAndLoopbackHttp) {
    // Here the input is a full URL, so path and query are fine, but no scheme is filled in and an
    // empty string is refused. User info is refused even in front of a loopback address.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://b.example/oauth/authorize?x=1", true},
        {"HTTPS://B.example", true},
        {"http://127.0.0.1:3000/oauth/authorize", true},
        {"http://localhost/x", true},
        {"http://[::1]:1/", true},
        {"http://b.example/oauth/authorize", false},
        {"http://user@127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(oauth::browser_may_open(url), expected) << url;
}

TEST(UserPlaneResource, DropsTrailingMcpAndSlashes) {
    const struct {
        const char* base;
        const char* resource;
    } cases[] = {
        {"https://b.example", "https://b.example/user"},
        {" https://b.example/mcp/ ", "https://b.example/user"},
        {"https://b.example//mcp//", "https://b.example/user"},
        {"https://b.example/x/mcp", "https://b.example/x/user"},
        {"https://b.example/notmcp", "https://b.example/notmcp/user"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oauth::user_plane_resource(c.base), c.resource) << c.base;
}

TEST(AuthorizeUrl, ExactTextForAFixedPairAndState) {
    const oauth::PkcePair pkce{kRfcVerifier, kRfcChallenge};
    EXPECT_EQ(oauth::loopback_redirect_uri(53682), "http://127.0.0.1:53682/oauth/callback");
    // The address is given untidy on purpose: spaces, no scheme and a trailing /mcp/ must leave no
    // trace in the endpoint or in the resource.
    const auto url = oauth::authorize_url(" b.example/mcp/ ", pkce, "st4te-_x",
                                          oauth::loopback_redirect_uri(53682));
    ASSERT_TRUE(url);
    // Comparing the whole text also pins the order of the parameters. The state passes through
    // unchanged because its characters need no escaping.
    EXPECT_EQ(*url, "https://b.example/oauth/authorize?response_type=code"
                    "&client_id=kestrovan-desktop"
                    "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Foauth%2Fcallback"
                    "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                    "&code_challenge_method=S256"
                    "&resource=https%3A%2F%2Fb.example%2Fuser"
                    "&scope=openid+offline_access"
                    "&state=st4te-_x");
    // Values are encoded, the order stays.
    const auto odd = oauth::authorize_url("https://h:1", pkce, "a&b=c", "x y");
    ASSERT_TRUE(odd);
    EXPECT_NE(odd->find("&redirect_uri=x+y&code_challenge="), std::string::npos);
    // An unescaped & would end the state at "a", and the value that comes back in the callback
    // would no longer match.
    EXPECT_TRUE(odd->ends_with("&state=a%26b%3Dc"));
    // A blank address fails with the same text as in origin_from_broker_url, so no URL is built
    // from it.
    EXPECT_EQ(oauth::authorize_url("  ", pkce, "s", "r").error().to_string(), "invalid broker URL");
}

TEST(ParseCallbackQuery, CodeStateAndProviderErrors) {
    struct Case {
        // May be a whole request target, a query with its question mark, or the bare query.
        const char* target;
        // Empty when an error is expected. Inside a result, a state that is absent is nullopt,
        // while "state=" gives an empty string, so the two can be told apart.
        std::optional<oauth::CallbackResult> ok;
        std::string error;
    };
    // Only the first = splits a pair, and the last of repeated names wins. Malformed escapes such
    // as %zz or a cut-off %4 stay as written, while bytes that are not valid UTF-8 turn into
    // U+FFFD. An error outranks a code in the same query. A description is added to the error only
    // when it comes after it; placed before, it is left out.
    const Case cases[] = {
        {"/oauth/callback?code=abc&state=xyz", oauth::CallbackResult{"abc", "xyz"}, ""},
        {"code=abc&state=xyz", oauth::CallbackResult{"abc", "xyz"}, ""},
        {"/oauth/callback?code=a%2Bb%zz", oauth::CallbackResult{"a+b%zz", std::nullopt}, ""},
        {"/oauth/callback?code=x%4", oauth::CallbackResult{"x%4", std::nullopt}, ""},
        {"?code=a=b+c%e2%82%ac%FF", oauth::CallbackResult{"a=b c\xE2\x82\xAC\xEF\xBF\xBD", {}}, ""},
        {"?code=1&state=a&code=2&state=b", oauth::CallbackResult{"2", "b"}, ""},
        {"?state=&code=c&other=1&", oauth::CallbackResult{"c", ""}, ""},
        {"/oauth/callback?state=xyz", std::nullopt, "missing authorization code"},
        {"/oauth/callback?code=&state=x", std::nullopt, "missing authorization code"},
        {"/oauth/callback?code", std::nullopt, "missing authorization code"},
        {"/oauth/callback?Code=abc", std::nullopt, "missing authorization code"},
        {"/oauth/callback", std::nullopt, "missing authorization code"},
        {"?error=access_denied&error_description=User+cancelled", std::nullopt,
         "oauth error: access_denied: User cancelled"},
        {"?error_description=User+cancelled&error=access_denied", std::nullopt,
         "oauth error: access_denied"},
        {"?error_description=only%20this", std::nullopt, "oauth error: only this"},
        {"?code=abc&state=s&error=server_error", std::nullopt, "oauth error: server_error"},
        // The broker's texts reach the user: control and direction-changing
        // characters are dropped and the description is cut at 200 characters.
        {"?error=x%1B%5B31m&error_description=%E2%80%AEtxt.exe%0D%0Aline%00", std::nullopt,
         "oauth error: x[31m: txt.exeline"},
        {"?error=x&error_description=%E2%81%A6a%E2%80%8Fb%C2%85c", std::nullopt,
         "oauth error: x: abc"},
    };
    const std::string long_text(300, 'd');
    const auto cut = oauth::parse_callback_query("?error=e&error_description=" + long_text);
    ASSERT_FALSE(cut);
    // The limit covers the description alone: 300 letters shrink to 200, and "e: " is not counted.
    EXPECT_EQ(cut.error().to_string(), "oauth error: e: " + std::string(200, 'd'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto result = oauth::parse_callback_query(c.target);
        if (c.ok) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(*result, *c.ok);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
}

TEST(ExchangeCode, SendsTheFormToTheTokenEndpoint) {
    FakeTransport fake;
    // The answer has to be in place before the call. The unknown field "extra" must not make
    // decoding fail.
    fake.answer(200, R"({"access_token":" at-1 ","token_type":"Bearer","expires_in":3600,)"
                     R"("refresh_token":"rt","scope":"openid","extra":[1]})");
    const auto token = oauth::exchange_code_with_transport(
        fake, "https://b.example/mcp", "c+1/é", oauth::loopback_redirect_uri(5000), kRfcVerifier);
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(token->access_token, " at-1 "); // not trimmed
    EXPECT_EQ(token->token_type, "Bearer");
    EXPECT_EQ(token->expires_in, 3600u);
    EXPECT_EQ(token->refresh_token, "rt");
    EXPECT_EQ(token->scope, "openid");

    // One request means no retry and no discovery call beforehand. The assertion also guards the
    // index below.
    ASSERT_EQ(fake.requests.size(), 1u);
    const auto& r = fake.requests[0];
    EXPECT_EQ(r.method, "POST_FORM");
    // The /mcp path of the broker address is dropped, as the endpoint hangs off the origin.
    EXPECT_EQ(r.url, "https://b.example/oauth/token");
    // There is no access token yet at this point, so none may be sent; the code and its verifier
    // in the form take that role.
    EXPECT_EQ(r.bearer, std::nullopt);
    // The redirect URI must be the one used in the authorize request, and the verifier is sent in
    // its original form, not as the challenge.
    EXPECT_EQ(r.body, "grant_type=authorization_code&code=c%2B1%2F%C3%A9"
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foauth%2Fcallback"
                      "&client_id=kestrovan-desktop"
                      "&code_verifier=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(ExchangeCode, FailuresBypassTheClientStatusRule) {
    // Error statuses come out as "http", the number and the body: 401 and the 410 marker get no
    // special error here. A token of white space alone has its own text without the usual prefix,
    // while a missing one counts as a decode failure. A body byte that is not UTF-8 is replaced by
    // U+FFFD, so the message stays valid text.
    const struct {
        const char* name;
        std::function<void(FakeTransport&)> setup;
        std::string text;
    } cases[] = {
        {"blank token", [](FakeTransport& f) { f.answer(200, R"({"access_token":"  \t"})"); },
         "empty access token"},
        {"missing token", [](FakeTransport& f) { f.answer(200, R"({"token_type":"Bearer"})"); },
         "token exchange failed: decode: missing field `access_token`"},
        {"bad expires_in",
         [](FakeTransport& f) { f.answer(200, R"({"access_token":"a","expires_in":-1})"); },
         "token exchange failed: decode: invalid type for field `expires_in`: expected an unsigned "
         "integer, got number"},
        {"400", [](FakeTransport& f) { f.answer(400, R"({"error":"invalid_grant"})"); },
         R"(token exchange failed: http 400: {"error":"invalid_grant"})"},
        {"401 is not unauthorized", [](FakeTransport& f) { f.answer(401, "no"); },
         "token exchange failed: http 401: no"},
        {"410 marker", [](FakeTransport& f) { f.answer(410, "login_enrollment_required"); },
         "token exchange failed: http 410: login_enrollment_required"},
        {"invalid utf-8", [](FakeTransport& f) { f.answer(502, "\xFF"); },
         "token exchange failed: http 502: \xEF\xBF\xBD"},
        {"transport",
         [](FakeTransport& f) {
             // Stands for a failure before any HTTP answer, so the text holds no status number.
             f.fail(http::DesktopClientError::transport_failure("Connection refused"));
         },
         "token exchange failed: http transport: Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row keeps an answer or a recorded request from reaching the next
        // one.
        FakeTransport fake;
        c.setup(fake);
        const auto token =
            oauth::exchange_code_with_transport(fake, "b.example", "c", "r", kRfcVerifier);
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().to_string(), c.text);
    }
    // The empty-body decode text comes from the JSON parser.
    FakeTransport fake;
    fake.answer(200, "");
    const auto token = oauth::exchange_code_with_transport(fake, "b.example", "c", "r", "v");
    ASSERT_FALSE(token);
    // Only the prefix is compared, so a change in the parser's wording does not break the test.
    EXPECT_TRUE(token.error().to_string().starts_with("token exchange failed: decode: "));
}

TEST(ExchangeCode, InvalidBrokerUrlSendsNothing) {
    FakeTransport fake;
    // Trimming the spaces and the slash leaves no host. No answer is set up, since the call must
    // fail before it reaches the transport.
    const auto token = oauth::exchange_code_with_transport(fake, " / ", "c", "r", "v");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), OauthError::invalid_broker_url());
    // The code and the verifier must not leave the program when the address is refused.
    EXPECT_TRUE(fake.requests.empty());
}

TEST(OauthError, DisplayTexts) {
    EXPECT_EQ(OauthError::state_mismatch().to_string(), "oauth state mismatch");
    EXPECT_EQ(OauthError::missing_code().to_string(), "missing authorization code");
    // The provider's text follows a fixed prefix, which the callback tests above expect too.
    EXPECT_EQ(OauthError::provider("x").to_string(), "oauth error: x");
}

} // namespace
