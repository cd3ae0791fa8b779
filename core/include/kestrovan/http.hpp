#pragma once
// Broker client: one HTTP exchange (`Transport`), its libcurl implementation,
// the JSON client over it, and the error type whose text the user reads.
#include "kestrovan/text.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

    bool operator==(const DesktopClientError&) const = default;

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

// Takes a streamed answer as it arrives (`Transport::stream`). Called on the
// thread that streams.
class StreamReceiver {
public:
    virtual ~StreamReceiver() = default;
    // The answer's status and Content-Type, before any of its body; false
    // ends the exchange.
    virtual bool head(std::uint16_t status, std::string_view content_type) = 0;
    // The next bytes of the body; false ends the exchange.
    virtual bool bytes(std::string_view piece) = 0;
    // Read before each step and at least once a second: true ends the
    // exchange (from another thread, say).
    virtual bool cancelled() = 0;
};

// How a streamed answer ended when the exchange itself did not fail.
enum class StreamEnd {
    Finished, // the server ended the body
    Stopped,  // the receiver ended it (`head` or `bytes` said false, or `cancelled`)
};

// One HTTP exchange. Returns status and whole body whatever the status; an
// error only when the exchange itself failed.
class Transport {
public:
    virtual ~Transport() = default;
    virtual std::expected<Response, DesktopClientError>
    request(std::string_view method, std::string_view url, std::optional<std::string_view> bearer,
            std::optional<std::string_view> body) = 0;
    // A GET that asks for `text/event-stream` and hands the answer to
    // `receiver` piece by piece for as long as it lasts: no time limit after
    // connecting. Without streaming (the default) it fails at once.
    virtual std::expected<StreamEnd, DesktopClientError>
    stream(std::string_view url, std::string_view bearer, StreamReceiver& receiver);
};

// An http or https address as the HTTP client itself reads it (its own URL
// parser), so the host seen here is the host it connects to. `default_https`
// reads an address without a scheme as https, as the transport sends it.
struct WebAddress {
    bool https = false;
    bool loopback = false; // localhost, [::1] or 127.0.0.0/8
    std::string authority; // host and, when written, ":" and the port
};
std::optional<WebAddress> parse_web_address(std::string_view url, bool default_https = false);

// The broker origin rule of the sign-in: scheme "://" authority of what the
// user typed, "https://" when no scheme is given, any path dropped. Refused
// (error: the reason, or empty for a plainly malformed address): user info,
// white space, control characters, backslash, schemes other than https, and
// http except for this computer (localhost and loopback addresses).
std::expected<std::string, std::string> normalise_origin(std::string_view typed);

// Success when `origin` is exactly an origin `normalise_origin` produces;
// otherwise why not. Every broker client is held to it.
std::expected<void, std::string> check_origin(std::string_view origin);

// Success for 200..299; otherwise the error the user reads. The body is kept
// whole (invalid UTF-8 replaced) so whatever the broker said reaches the user.
std::expected<void, DesktopClientError> map_status(std::uint16_t status, std::string_view body);

inline constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::seconds(30);

// The failure text of a request that `ConnectionPool::shut_down` ended or
// refused.
inline constexpr std::string_view kShutDownText = "cancelled: the client is shutting down";

// A libcurl easy handle and the multi handle that drives its transfers.
struct CurlHandles;

// The libcurl handles that transports borrow, kept between commands with
// their open connections (each handle reuses its own, only for the same
// scheme, host and port), and the DNS answers and TLS sessions that all of
// them share. A transport takes a handle when it is made and gives it back
// when it goes; every option is set anew for each request. Safe to use from
// several threads; it must outlive the transports made from it.
class ConnectionPool {
public:
    // `max_idle`: handles kept while no transport uses them; more are closed.
    explicit ConnectionPool(std::size_t max_idle = 4);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // For the end of the process: every request in flight on a transport of
    // this pool ends now, and every later one fails before it is sent, with
    // the transport failure `kShutDownText`, so that no answer the server
    // holds back keeps a thread waiting for its time limit. Any thread; it
    // cannot be undone.
    void shut_down();

private:
    friend class HttpTransport;
    CurlHandles* take();
    void give_back(CurlHandles* handles);
    // A request starts on `handles`: false once shut down. `leave` when it ends.
    bool enter(CurlHandles& handles);
    void leave(CurlHandles& handles);
    bool shutting_down() const;
    struct State;
    std::unique_ptr<State> state_;
};

// Transport over libcurl. The method word "POST_FORM" sends a POST with a
// form-encoded body. A URL without a scheme is https; plain http goes only to
// this computer (as `normalise_origin` allows it), other URLs are refused
// before connecting. Sends exactly the headers accept, authorization (with a
// token) and content-type (with a body), in that order. A request without a
// body whose reused connection turns out closed before any answer is sent
// again on a new connection; one with a body is never sent twice. A transport
// from a pool ends its request when the pool shuts down. One instance per
// command; not for concurrent use from several threads.
class HttpTransport final : public Transport {
public:
    // `time_limit` bounds the whole exchange (connect, send, answer, body).
    // With its own handle, whose connections end with the transport.
    explicit HttpTransport(std::chrono::milliseconds time_limit = kDefaultTimeLimit);
    // With a handle borrowed from `pool` until the transport goes.
    explicit HttpTransport(ConnectionPool& pool,
                           std::chrono::milliseconds time_limit = kDefaultTimeLimit);
    ~HttpTransport() override;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    std::expected<Response, DesktopClientError>
    request(std::string_view method, std::string_view url, std::optional<std::string_view> bearer,
            std::optional<std::string_view> body) override;
    // Connecting is bounded by the time limit; the answer is not.
    std::expected<StreamEnd, DesktopClientError>
    stream(std::string_view url, std::string_view bearer, StreamReceiver& receiver) override;

private:
    ConnectionPool* pool_ = nullptr;
    CurlHandles* handles_;
    std::chrono::milliseconds time_limit_;
};

// How a broker answer becomes a record: `T::from_json` for records, the value
// itself for free JSON.
template <class T>
concept JsonRecord = requires(const nlohmann::json& j) {
    { T::from_json(j) } -> std::same_as<std::expected<T, std::string>>;
};

namespace detail {
// Parses the whole body as strict JSON; an empty body is a decode failure.
std::expected<nlohmann::json, DesktopClientError> parse_body(std::string_view body);
} // namespace detail

template <class T> std::expected<T, DesktopClientError> decode_body(std::string_view body) {
    auto value = detail::parse_body(body);
    if (!value)
        return std::unexpected(value.error());
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return std::move(*value);
    } else {
        static_assert(JsonRecord<T>, "decode_body needs nlohmann::json or a record with from_json");
        auto record = T::from_json(*value);
        if (!record)
            return std::unexpected(DesktopClientError::decode(std::move(record.error())));
        return std::move(*record);
    }
}

// JSON client for one broker origin. Joins paths to the origin, attaches the
// bearer token, maps the status and decodes the answer. An origin that fails
// `check_origin` (after trailing "/" are removed) fails every call with a
// transport failure before anything is sent.
class DesktopClient {
public:
    // Uses `transport` without owning it; it must outlive the client.
    DesktopClient(std::string_view origin, Transport& transport);
    DesktopClient(std::string_view origin, std::unique_ptr<Transport> transport);

    // The origin without trailing "/".
    const std::string& base() const { return base_; }
    Transport& transport() { return *transport_; }

    // GET, DELETE or any method with a JSON body; the answer body once the
    // status passed `map_status` (not yet decoded).
    std::expected<std::string, DesktopClientError> get_raw(std::string_view path,
                                                           std::optional<std::string_view> bearer);
    std::expected<std::string, DesktopClientError>
    delete_raw(std::string_view path, std::optional<std::string_view> bearer);
    std::expected<std::string, DesktopClientError>
    json_method_raw(std::string_view method, std::string_view path,
                    std::optional<std::string_view> bearer, const nlohmann::ordered_json& body);

    template <class T = nlohmann::json>
    std::expected<T, DesktopClientError> get_json(std::string_view path,
                                                  std::optional<std::string_view> bearer) {
        return decode_wiped<T>(get_raw(path, bearer));
    }

    template <class T = nlohmann::json>
    std::expected<T, DesktopClientError> json_method(std::string_view method, std::string_view path,
                                                     std::optional<std::string_view> bearer,
                                                     const nlohmann::ordered_json& body) {
        return decode_wiped<T>(json_method_raw(method, path, bearer, body));
    }

    template <class T = nlohmann::json>
    std::expected<T, DesktopClientError> delete_json(std::string_view path,
                                                     std::optional<std::string_view> bearer) {
        return decode_wiped<T>(delete_raw(path, bearer));
    }

private:
    std::expected<std::string, DesktopClientError> send(std::string_view method,
                                                        std::string_view path,
                                                        std::optional<std::string_view> bearer,
                                                        std::optional<std::string_view> body);

    // Answers may carry tokens: the raw bytes are wiped once decoded.
    template <class T>
    static std::expected<T, DesktopClientError>
    decode_wiped(std::expected<std::string, DesktopClientError> raw) {
        if (!raw)
            return std::unexpected(std::move(raw.error()));
        auto decoded = decode_body<T>(*raw);
        text::wipe(*raw);
        return decoded;
    }

    std::string base_;
    std::optional<DesktopClientError> refused_; // the origin failed `check_origin`
    std::unique_ptr<Transport> owned_;
    Transport* transport_;
};

} // namespace kestrovan::http
