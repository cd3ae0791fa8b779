// The broker origin rule shared by the sign-in and every broker client.
#include "kestrovan/http.hpp"
#include "kestrovan/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstddef>
#include <curl/curl.h>
#include <expected>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <utility>

namespace kestrovan::http {
namespace {

// Without the casts a UTF-8 byte could reach std::tolower as a negative value, which is undefined.
// Texts of different length never match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool is_loopback_host(std::string host) {
    std::ranges::transform(host, host.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost" || host == "[::1]")
        return true;
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

} // namespace

// With `default_https` a text without a scheme is read as https; otherwise it fails to parse. A
// path or query is accepted but left out of the result. Plain http to a remote host passes too, so
// a caller has to test `https` and `loopback` itself, as normalise_origin does.
std::optional<WebAddress> parse_web_address(std::string_view address, bool default_https) {
    const std::string text(address);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    const unsigned flags = default_https ? CURLU_DEFAULT_SCHEME : 0;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK)
            return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    const auto scheme = part(CURLUPART_SCHEME);
    const auto host = part(CURLUPART_HOST);
    if (!scheme || !host ||
        (!equal_ignoring_case(*scheme, "https") && !equal_ignoring_case(*scheme, "http")))
        return std::nullopt;
    if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
        return std::nullopt;
    WebAddress out;
    out.https = equal_ignoring_case(*scheme, "https");
    out.loopback = is_loopback_host(*host);
    out.authority = *host;
    if (const auto port = part(CURLUPART_PORT))
        out.authority += ":" + *port;
    return out;
}

std::expected<std::string, std::string> normalise_origin(std::string_view typed) {
    std::string_view trimmed = text::trim(typed);
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    if (trimmed.empty())
        return std::unexpected(std::string());
    // A browser reads a backslash as "/" and skips some white space and
    // control characters where the HTTP client does not, so one address
    // could name two hosts.
    if (text::split_unicode_space(trimmed).size() > 1)
        return std::unexpected(std::string("white space is not allowed"));
    if (std::ranges::any_of(trimmed, [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return std::unexpected(std::string("control characters are not allowed"));
    if (trimmed.find('\\') != std::string_view::npos)
        return std::unexpected(std::string("backslash is not allowed"));

    // `scheme` and `authority` below are views into this string, so the prefix must go in before
    // they are taken and the string must not change afterwards.
    std::string url(trimmed);
    if (url.find("://") == std::string::npos)
        url.insert(0, "https://");
    const std::size_t sep = url.find("://");
    const std::string_view scheme = std::string_view(url).substr(0, sep);
    std::string_view authority = std::string_view(url).substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    if (authority.empty())
        return std::unexpected(std::string());
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(std::string("a user name or password is not allowed"));
    std::string origin(scheme);
    origin += "://";
    origin += authority;

    if (!equal_ignoring_case(scheme, "https") && !equal_ignoring_case(scheme, "http"))
        return std::unexpected(
            std::string("only https:// addresses (and http:// for this computer) are allowed"));
    const auto parsed = parse_web_address(origin, false);
    if (!parsed)
        return std::unexpected(std::string());
    // The authority must be exactly the host and port the HTTP client will
    // connect to; anything else ("?", "#", an odd port) is refused.
    if (!equal_ignoring_case(authority, parsed->authority))
        return std::unexpected(std::string());
    if (!parsed->https && !parsed->loopback)
        return std::unexpected(std::string(
            "http:// is allowed only for localhost and loopback addresses; use https://"));
    return origin;
}

std::expected<void, std::string> check_origin(std::string_view origin) {
    auto checked = normalise_origin(origin);
    if (!checked)
        return std::unexpected(checked.error().empty() ? std::string("not a broker address")
                                                       : std::move(checked.error()));
    // Only the form the sign-in itself produces: without it libcurl would
    // guess a scheme (http) for "broker.example.com".
    if (*checked != origin)
        return std::unexpected(
            std::string("a broker address is written as https://host[:port] (or http:// for "
                        "this computer), without a path"));
    return {};
}

} // namespace kestrovan::http
