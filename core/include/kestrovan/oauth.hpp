#pragma once
// OAuth 2.0 authorization code with PKCE against the broker's authorization
// server: PKCE and state values, the origin rule, the authorization URL, the
// loopback redirect, the redirect's query, and the code-for-token exchange.
#include "kestrovan/http.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::oauth {

inline constexpr std::string_view kClientId = "kestrovan-desktop";

class OauthError {
public:
    enum class Kind {
        InvalidBrokerUrl,
        MissingCode,
        StateMismatch,
        Provider,
        Exchange,
        EmptyAccessToken
    };

    static OauthError invalid_broker_url() { return {Kind::InvalidBrokerUrl, {}}; }
    // The same error with the reason the address was refused.
    static OauthError invalid_broker_url(std::string reason) {
        return {Kind::InvalidBrokerUrl, std::move(reason)};
    }
    static OauthError missing_code() { return {Kind::MissingCode, {}}; }
    static OauthError state_mismatch() { return {Kind::StateMismatch, {}}; }
    static OauthError provider(std::string text) { return {Kind::Provider, std::move(text)}; }
    static OauthError exchange(std::string text) { return {Kind::Exchange, std::move(text)}; }
    static OauthError empty_access_token() { return {Kind::EmptyAccessToken, {}}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The display text the user reads.
    std::string to_string() const;
    bool operator==(const OauthError&) const = default;

private:
    OauthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The verifier is a secret: it is wiped when the pair is released.
struct PkcePair {
    std::string verifier;  // base64url of 32 random bytes (43 characters)
    std::string challenge; // S256 of the verifier (43 characters)

    static PkcePair generate();

    PkcePair() = default;
    PkcePair(std::string v, std::string c) : verifier(std::move(v)), challenge(std::move(c)) {}
    PkcePair(const PkcePair&) = default;
    PkcePair(PkcePair&&) noexcept = default;
    PkcePair& operator=(const PkcePair&) = default;
    PkcePair& operator=(PkcePair&&) noexcept = default;
    ~PkcePair();
};

// base64url (no padding) of SHA-256 of the verifier's bytes.
std::string s256_challenge(std::string_view verifier);

// base64url of 24 random bytes (32 characters).
std::string generate_state();

// Query and form value encoding: letters, digits and "-._~" kept, space as
// "+", every other byte as %XX (upper-case hex).
std::string form_encode(std::string_view text);

// Scheme "://" authority of what the user typed; "https://" is assumed when
// no scheme is given; any path is dropped. Addresses that a browser and the
// HTTP client could read as different hosts are refused (user info,
// backslash, white space, control characters), and so are schemes other than https,
// except http for localhost and loopback addresses.
std::expected<std::string, OauthError> origin_from_broker_url(std::string_view broker_url);

// True for an address the sign-in may hand to the default browser: https, or
// http to localhost or a loopback address.
bool browser_may_open(std::string_view url);

// The audience of user-plane tokens: the base without a trailing "/mcp",
// followed by "/user".
std::string user_plane_resource(std::string_view base_url);

// http://127.0.0.1:PORT/oauth/callback
std::string loopback_redirect_uri(std::uint16_t port);

// The broker's authorization page with the eight query parameters in fixed order.
std::expected<std::string, OauthError> authorize_url(std::string_view broker_url,
                                                     const PkcePair& pkce, std::string_view state,
                                                     std::string_view redirect_uri);

struct CallbackResult {
    std::string code; // never empty
    std::optional<std::string> state;
    bool operator==(const CallbackResult&) const = default;
};

// Reads the redirect's request target ("/oauth/callback?..." or a bare query).
// An `error` from the provider wins over a code; its texts lose control and
// direction-changing characters and are cut at 200 characters each. The
// state is not compared here.
std::expected<CallbackResult, OauthError> parse_callback_query(std::string_view target);

// The `state` value of a redirect's request target (the last one given), or
// none when it has none.
std::optional<std::string> callback_state(std::string_view target);

// A successful token answer. The tokens are wiped when it is released.
struct TokenResponse {
    std::string access_token; // required
    std::string token_type;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;

    static std::expected<TokenResponse, std::string> from_json(const nlohmann::json& j);

    TokenResponse() = default;
    TokenResponse(const TokenResponse&) = default;
    TokenResponse(TokenResponse&&) noexcept = default;
    TokenResponse& operator=(const TokenResponse&) = default;
    TokenResponse& operator=(TokenResponse&&) noexcept = default;
    ~TokenResponse();
    bool operator==(const TokenResponse&) const = default;
};

// POSTs the form-encoded code exchange to the origin's "/oauth/token" without
// a bearer token. Answers are mapped here, not by the client's status rule.
std::expected<TokenResponse, OauthError> exchange_code_with_transport(http::Transport& transport,
                                                                      std::string_view broker_url,
                                                                      std::string_view code,
                                                                      std::string_view redirect_uri,
                                                                      std::string_view verifier);

} // namespace kestrovan::oauth
