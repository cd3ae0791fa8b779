/*
 * Fixes the error texts and kinds that callers see for HTTP answers. One table runs status and
 * body pairs through map_status, the other builds each error directly from its factory, including
 * the transport and decode failures that no status row yields.
 */
#include "kestrovan/http.hpp"

#include <gtest/gtest.h>

using kestrovan::http::DesktopClientError;
using kestrovan::http::map_status;

namespace {

struct StatusCase {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> error; // nullopt: success
};

TEST(MapStatus, ClassifiesStatusAndBody) {
    const std::string marker_body = R"({"error":"login_enrollment_required","hint":"re-pair"})";
    // Rows 199, 200, 299 and 300 mark both edges of the success range. A 401 drops its body, while
    // the marker counts only with 410: the same body under 400 stays a plain http error. In the
    // 502 row the lone \xFF and the cut-off \xE2\x82 become one U+FFFD each.
    const std::vector<StatusCase> cases = {
        {200, "", std::nullopt},
        {204, "", std::nullopt},
        {299, "whatever", std::nullopt},
        {199, "early", "http 199: early"},
        {300, "<p>moved</p>", "http 300: <p>moved</p>"},
        {401, R"({"error":"token expired"})", "unauthorized"},
        {401, "", "unauthorized"},
        {410, marker_body, "login enrollment required (QR pairing removed)"},
        {410, R"({"error":"gone"})", R"(http 410: {"error":"gone"})"},
        // The marker is an exact, case-sensitive substring.
        {410, "LOGIN_ENROLLMENT_REQUIRED", "http 410: LOGIN_ENROLLMENT_REQUIRED"},
        {400, marker_body, "http 400: " + marker_body},
        {403, "forbidden", "http 403: forbidden"},
        {500, "", "http 500: "},
        // Invalid bytes are shown as U+FFFD, valid multi-byte text is kept.
        {502, "bad \xFF gate \xC3\xA9 \xE2\x82",
         "http 502: bad \xEF\xBF\xBD gate \xC3\xA9 \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
        const auto result = map_status(c.status, c.body);
        if (!c.error) {
            EXPECT_TRUE(result.has_value());
        } else {
            // error() may be read only from a failed result, so an unexpected success has to end
            // the test here, leaving the later rows unchecked.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), *c.error);
        }
    }
}

TEST(DesktopClientError, DisplayTextsAndKinds) {
    using K = DesktopClientError::Kind;
    // The text is compared as well as the kind, since the prefix, such as "decode: " or "http 404:
    // ", comes from to_string() and not from the message passed in.
    const struct {
        DesktopClientError error;
        K kind;
        std::string text;
    } cases[] = {
        {DesktopClientError::transport_failure("Connection refused"), K::TransportFailure,
         "http transport: Connection refused"},
        {DesktopClientError::http(404, "not found"), K::Http, "http 404: not found"},
        {DesktopClientError::decode("missing field `x`"), K::Decode, "decode: missing field `x`"},
        {DesktopClientError::login_enrollment_required(), K::LoginEnrollmentRequired,
         "login enrollment required (QR pairing removed)"},
        {DesktopClientError::unauthorized(), K::Unauthorized, "unauthorized"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
    // The numeric status stays readable on its own, even when the body is empty.
    EXPECT_EQ(DesktopClientError::http(404, "").status(), 404);
}

} // namespace
