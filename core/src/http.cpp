/*
 * Sends requests to one broker origin through a replaceable transport and turns each outcome into
 * a body or a typed error. The GET, DELETE and JSON methods all go through send, which joins the
 * URL, calls the transport and maps the status. The origin is checked once, at construction; if it
 * is refused, the error is kept and each later send returns it without touching the transport.
 */
#include "kestrovan/http.hpp"

#include "kestrovan/json_text.hpp"
#include "kestrovan/paths.hpp"
#include "kestrovan/text.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::http {

DesktopClientError DesktopClientError::transport_failure(std::string text) {
    return {Kind::TransportFailure, 0, std::move(text)};
}
DesktopClientError DesktopClientError::http(std::uint16_t status, std::string body_text) {
    return {Kind::Http, status, std::move(body_text)};
}
DesktopClientError DesktopClientError::decode(std::string text) {
    return {Kind::Decode, 0, std::move(text)};
}
DesktopClientError DesktopClientError::login_enrollment_required() {
    return {Kind::LoginEnrollmentRequired, 0, {}};
}
// The status stays 0 although map_status makes this error from a 401, and the response body is not
// kept.
DesktopClientError DesktopClientError::unauthorized() {
    return {Kind::Unauthorized, 0, {}};
}

std::string DesktopClientError::to_string() const {
    switch (kind_) {
    case Kind::TransportFailure:
        return "http transport: " + text_;
    case Kind::Http:
        return "http " + std::to_string(status_) + ": " + text_;
    case Kind::Decode:
        return "decode: " + text_;
    case Kind::LoginEnrollmentRequired:
        return "login enrollment required (QR pairing removed)";
    case Kind::Unauthorized:
        return "unauthorized";
    }
    // Reached only if kind_ holds a value outside the cases above.
    return {};
}

// Anything outside 200 to 299 is an error, redirects included. The 401 test comes before the body
// is converted, since that error carries no text.
std::expected<void, DesktopClientError> map_status(std::uint16_t status, std::string_view body) {
    if (status >= 200 && status <= 299)
        return {};
    if (status == 401)
        return std::unexpected(DesktopClientError::unauthorized());
    std::string text = text::utf8_lossy(body);
    // Both the status and the marker text are needed; a 410 without the marker becomes an ordinary
    // Http error with its body.
    if (status == 410 && text.find("login_enrollment_required") != std::string::npos)
        return std::unexpected(DesktopClientError::login_enrollment_required());
    return std::unexpected(DesktopClientError::http(status, std::move(text)));
}

namespace detail {
std::expected<nlohmann::json, DesktopClientError> parse_body(std::string_view body) {
    auto value = json_text::parse(body);
    if (!value)
        return std::unexpected(DesktopClientError::decode(std::move(value.error())));
    return std::move(*value);
}
} // namespace detail

// The transport is borrowed here, so it must outlive the client.
DesktopClient::DesktopClient(std::string_view origin, Transport& transport)
    : transport_(&transport) {
    while (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    base_ = origin;
    // A constructor has no return value to report through, so the refusal is stored for send.
    if (auto checked = check_origin(base_); !checked)
        refused_ =
            DesktopClientError::transport_failure("broker address refused: " + checked.error());
}

DesktopClient::DesktopClient(std::string_view origin, std::unique_ptr<Transport> transport)
    : DesktopClient(origin, *transport) {
    // Moving the pointer does not move the object it points to, so the address taken by the
    // delegated constructor stays valid.
    owned_ = std::move(transport);
}

std::expected<std::string, DesktopClientError>
DesktopClient::send(std::string_view method, std::string_view path,
                    std::optional<std::string_view> bearer, std::optional<std::string_view> body) {
    // Returned as a copy, because the stored error must also serve later calls.
    if (refused_)
        return std::unexpected(*refused_);
    const std::string url = paths::join_path(base_, path);
    auto response = transport_->request(method, url, bearer, body);
    if (!response)
        return std::unexpected(std::move(response.error()));
    if (auto ok = map_status(response->status, response->body); !ok) {
        // The error owns whatever text it needs by now, so the raw body can be wiped before
        // returning.
        text::wipe(response->body);
        return std::unexpected(std::move(ok.error()));
    }
    return std::move(response->body);
}

std::expected<std::string, DesktopClientError>
DesktopClient::get_raw(std::string_view path, std::optional<std::string_view> bearer) {
    return send("GET", path, bearer, std::nullopt);
}

std::expected<std::string, DesktopClientError>
DesktopClient::delete_raw(std::string_view path, std::optional<std::string_view> bearer) {
    return send("DELETE", path, bearer, std::nullopt);
}

std::expected<std::string, DesktopClientError>
DesktopClient::json_method_raw(std::string_view method, std::string_view path,
                               std::optional<std::string_view> bearer,
                               const nlohmann::ordered_json& body) {
    std::string encoded;
    // dump throws when a string in the body is not valid UTF-8; catching it here keeps failures in
    // the returned error type.
    try {
        encoded = body.dump();
    } catch (const nlohmann::json::exception&) {
        // The library's text would quote the body, which may hold a password.
        return std::unexpected(DesktopClientError::decode("request body is not valid UTF-8"));
    }
    // The result is held instead of returned directly, so the encoded body is wiped after both
    // success and failure. It must stay intact until send returns, since send gets only a view of
    // it.
    auto result = send(method, path, bearer, encoded);
    // Bodies may hold passwords or credentials.
    text::wipe(encoded);
    return result;
}

} // namespace kestrovan::http
