/*
 * Carries the client side of an OAuth authorization code login with PKCE. A fresh verifier pair
 * and state go into authorize_url, the browser's return is read by parse_callback_query, and
 * exchange_code_with_transport trades the code and the verifier for tokens. The redirect URI has
 * to be the same in the first and last step, and the verifier must come from the pair whose
 * challenge was sent. The received state is handed back uncompared. Strings that hold the verifier
 * or tokens are wiped when their owners are destroyed.
 */
#include "kestrovan/oauth.hpp"

#include "json_fields.hpp"
#include "kestrovan/base64url.hpp"
#include "kestrovan/crypto.hpp"
#include "kestrovan/endpoints.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/random.hpp"
#include "kestrovan/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::oauth {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

using Pair = std::pair<std::string_view, std::string_view>;

// Keys and values are both encoded, so an "&" or "=" inside a value cannot start another pair. The
// pairs are only views, so the strings behind them must outlive the call.
template <std::size_t N> std::string encode_pairs(const std::array<Pair, N>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty())
            out += '&';
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

// "+" is a space, valid %XX escapes become bytes, a stray "%" stays literal.
std::string decode_query_value(std::string_view v) {
    std::string bytes;
    bytes.reserve(v.size());
    // An escape needs both digits inside the view: "%41" becomes "A", while "%4" at the end is
    // kept as it stands.
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
            bytes += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && text::hex_digit(v[i + 1]) >= 0 &&
                   text::hex_digit(v[i + 2]) >= 0) {
            bytes += static_cast<char>(text::hex_digit(v[i + 1]) * 16 + text::hex_digit(v[i + 2]));
            i += 2;
        } else {
            bytes += v[i];
        }
    }
    // Converted only after all escapes are decoded, because one character may span several:
    // "%C3%A9" is a single two-byte character.
    return text::utf8_lossy(bytes);
}

// Longest broker text (error code or description) kept, in characters.
constexpr std::size_t kMaxProviderText = 200;

// A broker-supplied text as the user may read it: without control characters
// (C0, DEL, C1) and without the marks and overrides that change the direction
// of text, cut at `kMaxProviderText` characters. The input is valid UTF-8.
std::string provider_text(std::string_view text) {
    std::string out;
    // Counts characters, not bytes, and only those kept, so removed ones do not use up the limit.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < kMaxProviderText;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the length, which is why the input has to be valid UTF-8: 0xC3
        // is below 0xE0 and so starts two bytes.
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string_view ch = text.substr(i, len);
        i += len;
        char32_t cp = lead;
        if (len > 1) {
            // Keeps the payload bits of the lead byte. For two bytes the mask is 0x1F, so C3 A9
            // gives 3, then 3 << 6 | 0x29 = 0xE9.
            cp = lead & (0x7F >> len);
            for (std::size_t k = 1; k < ch.size(); ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
        }
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        const bool direction = cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                               (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        if (control || direction)
            continue;
        out += ch;
        ++kept;
    }
    return out;
}

} // namespace

std::string OauthError::to_string() const {
    switch (kind_) {
    case Kind::InvalidBrokerUrl:
        return text_.empty() ? "invalid broker URL" : "invalid broker URL: " + text_;
    case Kind::MissingCode:
        return "missing authorization code";
    case Kind::StateMismatch:
        return "oauth state mismatch";
    case Kind::Provider:
        return "oauth error: " + text_;
    case Kind::Exchange:
        return "token exchange failed: " + text_;
    case Kind::EmptyAccessToken:
        return "empty access token";
    }
    // Reached only if kind_ holds none of the values above.
    return {};
}

// The challenge needs no wiping, since it travels in the browser's URL anyway.
PkcePair::~PkcePair() {
    text::wipe(verifier);
}

// 32 random bytes make 43 base64url characters before any padding, the shortest verifier PKCE
// allows. Fewer bytes would fall below that limit.
PkcePair PkcePair::generate() {
    std::array<std::uint8_t, 32> bytes{};
    random::fill(bytes);
    PkcePair pair;
    pair.verifier = base64url::encode(bytes);
    // The raw bytes are the verifier in another form, so they must not stay on the stack.
    crypto::secure_wipe(bytes.data(), bytes.size());
    pair.challenge = s256_challenge(pair.verifier);
    return pair;
}

// Hashes the encoded verifier text, not the random bytes behind it, because the server repeats the
// same calculation on the code_verifier it receives.
std::string s256_challenge(std::string_view verifier) {
    const auto digest = digest::sha256(verifier);
    return base64url::encode(digest);
}

// 24 bytes divide evenly by three, so they make exactly 32 base64url characters with no padding.
std::string generate_state() {
    std::array<std::uint8_t, 24> bytes{};
    random::fill(bytes);
    return base64url::encode(bytes);
}

// Encodes byte by byte for form bodies and query strings: "a b/c" becomes "a+b%2Fc". A path
// segment needs the other rule, where a space is "%20".
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Through a signed char, bytes above 0x7F could turn negative and index kHex out of
        // bounds.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// A failure without a reason becomes the bare error, so that to_string does not end in a colon
// with nothing after it.
std::expected<std::string, OauthError> origin_from_broker_url(std::string_view broker_url) {
    auto origin = http::normalise_origin(broker_url);
    if (!origin)
        return std::unexpected(origin.error().empty()
                                   ? OauthError::invalid_broker_url()
                                   : OauthError::invalid_broker_url(std::move(origin.error())));
    return std::move(*origin);
}

// Plain http is accepted only for a loopback address, and an address that does not parse is
// refused.
bool browser_may_open(std::string_view url) {
    const auto parsed = http::parse_web_address(url);
    return parsed && (parsed->https || parsed->loopback);
}

// Any trailing slashes and one final "/mcp" are dropped before "/user" is added: "base/mcp/" and
// "base" both give "base/user".
std::string user_plane_resource(std::string_view base_url) {
    std::string_view base = strip_trailing_slashes(text::trim(base_url));
    if (base.ends_with("/mcp")) {
        base.remove_suffix(4);
        // Needed for "base//mcp", which would otherwise end up as "base//user".
        base = strip_trailing_slashes(base);
    }
    return std::string(base) + "/user";
}

// The port is part of the URI, so the authorization request and the token exchange must both use
// the value for the same port.
std::string loopback_redirect_uri(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback";
}

std::expected<std::string, OauthError> authorize_url(std::string_view broker_url,
                                                     const PkcePair& pkce, std::string_view state,
                                                     std::string_view redirect_uri) {
    auto origin = origin_from_broker_url(broker_url);
    if (!origin)
        return std::unexpected(origin.error());
    // Kept in a named string because the query below holds only a view of it.
    const std::string resource = user_plane_resource(*origin);
    // Only the challenge is sent here. The verifier stays back until the token exchange, where the
    // server hashes it and compares.
    const std::array<Pair, 8> query{{
        {"response_type", "code"},
        {"client_id", kClientId},
        {"redirect_uri", redirect_uri},
        {"code_challenge", pkce.challenge},
        {"code_challenge_method", "S256"},
        {"resource", resource},
        {"scope", "openid offline_access"},
        {"state", state},
    }};
    return *origin + std::string(endpoints::kOAuthAuthorize) + "?" + encode_pairs(query);
}

// Accepts a whole request target or a bare query: without a "?" everything is taken as the query.
// If code or state is repeated, the last one counts.
std::expected<CallbackResult, OauthError> parse_callback_query(std::string_view target) {
    std::string_view query = target;
    if (const auto q = target.find('?'); q != std::string_view::npos)
        query = target.substr(q + 1);

    std::optional<std::string> code, state, error;
    while (true) {
        const std::size_t amp = query.find('&');
        // Without a further "&", amp is npos and substr takes the rest. In the same way a piece
        // without "=" is all key and gets an empty value.
        const std::string_view piece = query.substr(0, amp);
        const std::size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string value =
            eq == std::string_view::npos ? std::string() : decode_query_value(piece.substr(eq + 1));
        if (key == "code") {
            code = value;
        } else if (key == "state") {
            state = value;
        } else if (key == "error") {
            error = provider_text(value);
        } else if (key == "error_description") {
            // An error "denied" followed by the description "No" gives "denied: No". A description
            // with no error before it stands alone.
            error = error ? *error + ": " + provider_text(value) : provider_text(value);
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    // Tested before the code, so a reply that carries both counts as a failure.
    if (error)
        return std::unexpected(OauthError::provider(std::move(*error)));
    if (!code || code->empty())
        return std::unexpected(OauthError::missing_code());
    // A missing state stays nullopt and so differs from one that is present but empty.
    return CallbackResult{std::move(*code), std::move(state)};
}

// Splits the query as parse_callback_query does, but gives the state even for a reply that reports
// an error, where the other function returns only the error. Changes to the splitting must be made
// in both.
std::optional<std::string> callback_state(std::string_view target) {
    std::string_view query = target;
    if (const auto q = target.find('?'); q != std::string_view::npos)
        query = target.substr(q + 1);
    std::optional<std::string> state;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t eq = piece.find('=');
        if (piece.substr(0, eq) == "state")
            state = eq == std::string_view::npos ? std::string()
                                                 : decode_query_value(piece.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return state;
}

TokenResponse::~TokenResponse() {
    text::wipe(access_token);
    if (refresh_token)
        text::wipe(*refresh_token);
}

std::expected<TokenResponse, std::string> TokenResponse::from_json(const nlohmann::json& j) {
    auto r = json_fields::Reader::of(j);
    if (!r)
        return std::unexpected(r.error());
    TokenResponse t;
    KESTROVAN_READ(t.access_token, r->required_string("access_token"));
    KESTROVAN_READ(t.token_type, r->string_or_empty("token_type"));
    KESTROVAN_READ(t.expires_in, r->optional_u64("expires_in"));
    KESTROVAN_READ(t.refresh_token, r->optional_string("refresh_token"));
    KESTROVAN_READ(t.scope, r->optional_string("scope"));
    return t;
}

// Each failure, whether from the URL, the transport, the status, the decoding or an empty token,
// returns an OauthError. Transport, status and decoding failures share the exchange kind and
// differ in their text.
std::expected<TokenResponse, OauthError> exchange_code_with_transport(http::Transport& transport,
                                                                      std::string_view broker_url,
                                                                      std::string_view code,
                                                                      std::string_view redirect_uri,
                                                                      std::string_view verifier) {
    auto origin = origin_from_broker_url(broker_url);
    if (!origin)
        return std::unexpected(origin.error());
    const std::string endpoint = *origin + std::string(endpoints::kOAuthToken);
    std::string form = encode_pairs(std::array<Pair, 5>{{
        {"grant_type", "authorization_code"},
        {"code", code},
        {"redirect_uri", redirect_uri},
        {"client_id", kClientId},
        {"code_verifier", verifier},
    }});
    auto response = transport.request("POST_FORM", endpoint, std::nullopt, form);
    text::wipe(form); // holds the code and the verifier
    if (!response)
        return std::unexpected(OauthError::exchange(response.error().to_string()));
    if (response->status < 200 || response->status > 299) {
        // Built before the body is wiped, so the error still carries the broker's reply.
        std::string text =
            "http " + std::to_string(response->status) + ": " + text::utf8_lossy(response->body);
        text::wipe(response->body);
        return std::unexpected(OauthError::exchange(std::move(text)));
    }
    auto token = http::decode_body<TokenResponse>(response->body);
    // Wiped before the decoding result is checked, so that both outcomes are covered.
    text::wipe(response->body);
    if (!token)
        return std::unexpected(OauthError::exchange(token.error().to_string()));
    // A token made only of white space counts as empty.
    if (text::trim(token->access_token).empty())
        return std::unexpected(OauthError::empty_access_token());
    return std::move(*token);
}

} // namespace kestrovan::oauth
