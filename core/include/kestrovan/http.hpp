#pragma once
// Broker client: one HTTP exchange (`Transport`), its libcurl implementation,
// the JSON client over it, and the error type whose text the user reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::http {

class DesktopClientError {
public:
    enum class Kind { TransportFailure, Http, Decode, LoginEnrollmentRequired, Unauthorized };

    static DesktopClientError transport_failure(std::string text);
    static DesktopClientError http(std::uint16_t status, std::string body_text);
    static DesktopClientError decode(std::string text);
    static DesktopClientError login_enrollment_required();
    static DesktopClientError unauthorized();

    Kind kind() const { return kind_; }
    std::uint16_t status() const { return status_; }
    const std::string& text() const { return text_; }
    // The display text: what commands hand to the UI unchanged.
    std::string to_string() const;

private:
    DesktopClientError(Kind kind, std::uint16_t status, std::string text)
        : kind_(kind), status_(status), text_(std::move(text)) {}
    Kind kind_;
    std::uint16_t status_ = 0;
    std::string text_;
};

struct Response {
    std::uint16_t status = 0;
    std::string body; // raw bytes
};

// One HTTP exchange. Returns status and whole body whatever the status; an
// error only when the exchange itself failed.
class Transport {
public:
    virtual ~Transport() = default;
    virtual std::expected<Response, DesktopClientError>
    request(std::string_view method, std::string_view url, std::optional<std::string_view> bearer,
            std::optional<std::string_view> body) = 0;
};

} // namespace kestrovan::http
