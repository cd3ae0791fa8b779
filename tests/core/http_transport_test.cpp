// HttpTransport against real servers on 127.0.0.1: a raw socket server that
// captures the request bytes exactly as received, and cpp-httplib servers
// (plain and TLS) for answers.
#include "kestrovan/http.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrovan;
using namespace std::chrono_literals;

namespace {

// What the raw server does once it has read a whole request.
enum class After {
    Close,         // answers, then closes the connection
    KeepOpen,      // answers and waits on the same connection for the next request
    CloseQuietly,  // answers as if the connection stayed open, then closes it
    Silent,        // never answers; reads until the client goes
    DropLaterOnes, // answers the first request of a connection; closes without an
                   // answer on any later one, as a server whose idle timeout fires
                   // while the request is on its way
    Drop,          // closes without an answer on every request
    Reset,         // resets the connection (RST) without an answer on every request
};

// Accepts connections on an ephemeral loopback port, records each request
// (head and Content-Length body) exactly as received, and answers each with a
// canned answer (or not, as `After` says). Counts accepted and closed
// connections, so tests can tell whether the client opened a new one.
class RawServer {
public:
    explicit RawServer(std::string answer, After after = After::Close)
        : answer_(std::move(answer)), after_(after) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0)
            throw std::runtime_error("raw server cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        for (auto& c : clients_)
            ::close(c.fd);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int accepted() const { return accepted_; }
    // Waits (up to 5 s) until the server has closed `count` connections.
    bool wait_closed(int count) const {
        for (int i = 0; i < 500 && closed_ < count; ++i)
            std::this_thread::sleep_for(10ms);
        return closed_ >= count;
    }

private:
    struct Client {
        int fd;
        std::string pending; // bytes of a request not yet complete
        int answered = 0;    // requests answered on this connection
        bool done = false;
    };

    // The length of the first whole request in `bytes`, or npos.
    static std::size_t whole_request(const std::string& bytes) {
        const auto head_end = bytes.find("\r\n\r\n");
        if (head_end == std::string::npos)
            return std::string::npos;
        std::string lower = bytes.substr(0, head_end);
        for (auto& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t body = 0;
        if (const auto cl = lower.find("\r\ncontent-length: "); cl != std::string::npos)
            body = std::stoul(lower.substr(cl + 18));
        const std::size_t need = head_end + 4 + body;
        return bytes.size() >= need ? need : std::string::npos;
    }

    // Handles the whole requests buffered on `c`; marks it done when the
    // connection is to be closed.
    void handle(Client& c) {
        for (std::size_t n; !c.done && (n = whole_request(c.pending)) != std::string::npos;) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(c.pending.substr(0, n));
            }
            c.pending.erase(0, n);
            if (after_ == After::Silent)
                continue;
            if ((after_ == After::DropLaterOnes && c.answered > 0) || after_ == After::Drop) {
                c.done = true;
                return;
            }
            if (after_ == After::Reset) {
                const linger abort_on_close{1, 0};
                ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
                c.done = true;
                return;
            }
            ::send(c.fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ++c.answered;
            c.done = after_ == After::Close || after_ == After::CloseQuietly;
        }
    }

    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (const auto& c : clients_)
                fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                Client& c = clients_[i - 1];
                char buf[65536];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    c.done = true;
                    continue;
                }
                c.pending.append(buf, static_cast<std::size_t>(n));
                handle(c);
            }
            std::erase_if(clients_, [this](const Client& c) {
                if (!c.done)
                    return false;
                ::close(c.fd);
                ++closed_;
                return true;
            });
            if (fds[0].revents & POLLIN) {
                if (const int client = ::accept(fd_, nullptr, nullptr); client >= 0) {
                    ++accepted_;
                    clients_.push_back({client, {}});
                }
            }
        }
    }

    std::string answer_;
    After after_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::vector<Client> clients_; // the server thread's own
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

const std::string kOkJson = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

// Loopback tests must not go through a proxy from the environment.
void bypass_proxies() {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

TEST(HttpTransport, SendsExactlyTheRequestLineAndHeaders) {
    bypass_proxies();
    // Over the size at which libcurl would otherwise ask for "Expect: 100-continue".
    const std::string big(1100000, 'x');
    const struct {
        const char* method;
        const char* path;
        std::optional<std::string> bearer;
        std::optional<std::string> body;
        std::string head; // after "Host:" line
        const char* verb;
    } cases[] = {
        {"GET", "/v1/app/pending?x=1", "tok-1", std::nullopt,
         "accept: application/json\r\nauthorization: Bearer tok-1\r\n\r\n", "GET"},
        {"POST", "/v1/app/verdicts", "tok-2", R"({"a":1})",
         "accept: application/json\r\nauthorization: Bearer tok-2\r\n"
         "content-type: application/json; charset=utf-8\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
         "POST"},
        {"POST_FORM", "/oauth/token", std::nullopt, "a=1&b=%2F",
         "accept: application/json\r\ncontent-type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 9\r\n\r\na=1&b=%2F",
         "POST"},
        {"PATCH", "/v1/user/me", "t", "{}",
         "accept: application/json\r\nauthorization: Bearer t\r\n"
         "content-type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}",
         "PATCH"},
        {"DELETE", "/v1/user/devices/d%2F1", std::nullopt, std::nullopt,
         "accept: application/json\r\n\r\n", "DELETE"},
        {"PUT", "/big", "t", big,
         "accept: application/json\r\nauthorization: Bearer t\r\n"
         "content-type: application/json; charset=utf-8\r\nContent-Length: 1100000\r\n\r\n" +
             big,
         "PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        RawServer server(kOkJson);
        http::HttpTransport transport;
        auto response =
            transport.request(c.method, server.url(c.path),
                              c.bearer ? std::optional<std::string_view>(*c.bearer) : std::nullopt,
                              c.body ? std::optional<std::string_view>(*c.body) : std::nullopt);
        ASSERT_TRUE(response) << response.error().to_string();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "{\"ok\":true}");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string want = std::string(c.verb) + " " + c.path +
                                 " HTTP/1.1\r\nHost: " + server.host() + "\r\n" + c.head;
        const auto head = [](const std::string& r) { return r.substr(0, r.find("\r\n\r\n")); };
        EXPECT_EQ(head(requests[0]), head(want));
        EXPECT_TRUE(requests[0] == want) << "body bytes differ";
    }
}

TEST(HttpTransport, ExchangeFailuresAreTransportFailures) {
    bypass_proxies();
    {
        RawServer server(kOkJson);
        http::HttpTransport transport;
        const auto bad = transport.request("GE T", server.url("/"), std::nullopt, std::nullopt);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().to_string(), "http transport: method: invalid HTTP method");
        EXPECT_TRUE(server.requests().empty());
    }
    {
        RawServer silent("", After::Silent);
        http::HttpTransport transport(300ms);
        const auto late = transport.request("GET", silent.url("/slow"), std::nullopt, std::nullopt);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind(), http::DesktopClientError::Kind::TransportFailure);
        EXPECT_TRUE(late.error().to_string().starts_with("http transport: "))
            << late.error().to_string();
    }
    {
        std::uint16_t closed_port;
        { closed_port = RawServer(kOkJson).port(); }
        http::HttpTransport transport;
        const auto refused =
            transport.request("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/",
                              std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), http::DesktopClientError::Kind::TransportFailure);
    }
}

// Whatever URL reaches the transport, a plain-http request leaves only for
// this computer: an address without a scheme is https (libcurl alone would
// guess http and send the bearer token in clear text), and http to any other
// host is refused before connecting.
TEST(HttpTransport, PlainHttpOnlyToThisComputer) {
    bypass_proxies();
    RawServer server(kOkJson);
    const std::string port = std::to_string(server.port());
    const struct {
        std::string url;
        bool plain_ok;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/v1/app/pending", true},
        {"http://localhost:" + port + "/v1/app/pending", true},
        {"127.0.0.1:" + port + "/v1/app/pending", false},
        {"localhost:" + port + "/v1/app/pending", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto before = server.requests().size();
        http::HttpTransport transport(1500ms);
        const auto response = transport.request("GET", c.url, "device-token", std::nullopt);
        const auto requests = server.requests();
        if (c.plain_ok) {
            ASSERT_TRUE(response) << response.error().to_string();
            EXPECT_EQ(requests.size(), before + 1);
            continue;
        }
        // Spoken to in TLS, the plain server never sees a request, so the
        // token never crosses in clear text.
        EXPECT_FALSE(response);
        EXPECT_EQ(requests.size(), before);
        for (std::size_t i = before; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].find("Bearer device-token"), std::string::npos);
    }
    for (const char* url : {"http://10.0.0.1:9/v1/app/pending", "http://broker.example.com/x",
                            "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        http::HttpTransport transport(1500ms);
        const auto refused = transport.request("GET", url, "device-token", std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().to_string().starts_with("http transport: refused URL"))
            << refused.error().to_string();
    }
}

// An answer that leaves the connection open for the next request.
const std::string kKeepAliveJson = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 11\r\n\r\n{\"ok\":true}";

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Commands make a fresh transport from one pool for each call, as the app does.
TEST(HttpTransportPool, OneConnectionPerOriginAndNothingCarriedOverBetweenRequests) {
    bypass_proxies();
    RawServer a(kKeepAliveJson, After::KeepOpen);
    RawServer b(kKeepAliveJson, After::KeepOpen);
    http::ConnectionPool pool;
    const std::string json = "content-type: application/json; charset=utf-8\r\n";
    const struct {
        RawServer* server;
        const char* method;
        std::optional<std::string> bearer;
        std::optional<std::string> body;
        std::string head; // after the "Host:" line, up to the empty line
    } calls[] = {
        {&a, "GET", "tok-a1", std::nullopt,
         "accept: application/json\r\nauthorization: Bearer tok-a1\r\n"},
        {&b, "POST", "tok-b1", R"({"b":1})",
         "accept: application/json\r\nauthorization: Bearer tok-b1\r\n" + json +
             "Content-Length: 7\r\n"},
        {&a, "POST", std::nullopt, "{}",
         "accept: application/json\r\n" + json + "Content-Length: 2\r\n"},
        {&b, "GET", std::nullopt, std::nullopt, "accept: application/json\r\n"},
        {&a, "DELETE", "tok-a3", std::nullopt,
         "accept: application/json\r\nauthorization: Bearer tok-a3\r\n"},
        {&a, "GET", std::nullopt, std::nullopt, "accept: application/json\r\n"},
    };
    std::map<RawServer*, std::vector<std::string>> sent;
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        const auto& c = calls[i];
        SCOPED_TRACE(i);
        const std::string path = "/call/" + std::to_string(i);
        http::HttpTransport transport(pool);
        const auto response =
            transport.request(c.method, c.server->url(path), view(c.bearer), view(c.body));
        ASSERT_TRUE(response) << response.error().to_string();
        EXPECT_EQ(response->body, "{\"ok\":true}");
        sent[c.server].push_back(std::string(c.method) + " " + path + " HTTP/1.1\r\nHost: " +
                                 c.server->host() + "\r\n" + c.head + "\r\n" + c.body.value_or(""));
    }
    EXPECT_EQ(a.requests(), sent[&a]);
    EXPECT_EQ(b.requests(), sent[&b]);
    EXPECT_EQ(a.accepted(), 1);
    EXPECT_EQ(b.accepted(), 1);
}

TEST(HttpTransportPool, AServerThatClosesIdleConnectionsGetsTheNextRequestOnANewOne) {
    bypass_proxies();
    RawServer server(kKeepAliveJson, After::CloseQuietly);
    http::ConnectionPool pool;
    const struct {
        const char* method;
        std::optional<std::string> body;
    } calls[] = {{"GET", std::nullopt}, {"POST", "{}"}, {"GET", std::nullopt}, {"PUT", "{}"}};
    int closed = 0;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.method);
        http::HttpTransport transport(pool);
        const auto response = transport.request(c.method, server.url("/"), "t", view(c.body));
        ASSERT_TRUE(response) << response.error().to_string();
        EXPECT_EQ(response->status, 200);
        ASSERT_TRUE(server.wait_closed(++closed));
    }
    EXPECT_EQ(server.requests().size(), std::size(calls));
    EXPECT_EQ(server.accepted(), static_cast<int>(std::size(calls)));
}

// The server reads the whole request and closes the connection without an
// answer: it may have acted on it. A request without a body is sent again on
// a new connection; one with a body is not, so a verdict is never submitted
// twice, and the caller learns that it may have arrived.
TEST(HttpTransportPool, ARequestWithABodyIsNeverSentTwice) {
    bypass_proxies();
    for (const bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "a fresh transport from the pool per call" : "one transport");
        RawServer server(kKeepAliveJson, After::DropLaterOnes);
        http::ConnectionPool pool;
        http::HttpTransport single;
        const auto call = [&](const char* method, std::string_view path,
                              std::optional<std::string_view> body) {
            if (!pooled)
                return single.request(method, server.url(path), "t", body);
            http::HttpTransport transport(pool);
            return transport.request(method, server.url(path), "t", body);
        };
        const auto first = call("GET", "/v1/app/pending", std::nullopt);
        ASSERT_TRUE(first) << first.error().to_string();
        const auto again = call("GET", "/v1/app/pending", std::nullopt);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(server.accepted(), 2);

        const auto verdict = call("POST", "/v1/app/verdicts", R"({"v":1})");
        EXPECT_FALSE(verdict);
        if (!verdict) {
            EXPECT_EQ(verdict.error().to_string(),
                      "http transport: the connection closed before an answer came; the request "
                      "was sent and may have arrived, so it was not sent again");
        }
        const auto requests = server.requests();
        EXPECT_EQ(std::ranges::count_if(
                      requests, [](const std::string& r) { return r.starts_with("POST "); }),
                  1);

        const auto after = call("GET", "/v1/app/pending", std::nullopt);
        EXPECT_TRUE(after) << after.error().to_string();
    }
}

// The same on a connection of its own: the whole request left, and the server
// closed or reset it without an answer. libcurl does not try again there, and
// names it by what it saw ("Empty reply from server", a reset); the caller
// must still learn that the request may have arrived. A request without a
// body is only ever a read, so it keeps libcurl's own text.
TEST(HttpTransport, AnAnswerLostOnAFreshConnectionMayHaveArrived) {
    bypass_proxies();
    for (const After after : {After::Drop, After::Reset}) {
        SCOPED_TRACE(after == After::Drop ? "closed" : "reset");
        RawServer server(kOkJson, after);
        http::HttpTransport transport;
        const auto verdict =
            transport.request("POST", server.url("/v1/app/verdicts"), "t", R"({"v":1})");
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error().to_string(),
                  "http transport: the connection closed before an answer came; the request "
                  "was sent and may have arrived, so it was not sent again");
        EXPECT_EQ(server.requests().size(), 1u);

        const auto read =
            transport.request("GET", server.url("/v1/app/pending"), "t", std::nullopt);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string().find("may have arrived"), std::string::npos)
            << read.error().to_string();
    }
}

// At the end of the process the pool shuts down: requests the server holds
// (a read and one with a body) end at once instead of at their time limit,
// with the shut-down failure, closing their connections; a later request
// fails without leaving.
TEST(HttpTransportPool, ShutDownEndsTheRequestsInFlightAndRefusesLaterOnes) {
    bypass_proxies();
    RawServer server("", After::Silent);
    http::ConnectionPool pool;
    const std::string failure = "http transport: " + std::string(http::kShutDownText);
    std::vector<std::expected<http::Response, http::DesktopClientError>> results(2);
    std::vector<std::thread> calls;
    const std::optional<std::string> bodies[] = {std::nullopt, R"({"v":1})"};
    for (std::size_t i = 0; i < 2; ++i) {
        calls.emplace_back([&, i] {
            // The default time limit: a shut-down that does not reach the
            // transfer ends it 30 s later with the time-out text instead.
            http::HttpTransport transport(pool);
            results[i] = transport.request(bodies[i] ? "POST" : "GET", server.url("/held"), "t",
                                           view(bodies[i]));
        });
    }
    for (int i = 0; i < 500 && server.requests().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests().size(), 2u);

    pool.shut_down();
    for (auto& call : calls)
        call.join();
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), failure);
    }
    EXPECT_TRUE(server.wait_closed(2));

    http::HttpTransport later(pool);
    const auto refused = later.request("GET", server.url("/later"), "t", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), failure);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.accepted(), 2);
}

// Records a streamed answer; `stop_after` ends it once the body holds that text.
struct Recorder final : http::StreamReceiver {
    bool only_event_stream = false;
    std::string stop_after;
    std::atomic<bool> cancel{false};
    std::optional<std::pair<std::uint16_t, std::string>> seen_head;
    std::string body;

    bool head(std::uint16_t status, std::string_view type) override {
        seen_head.emplace(status, std::string(type));
        return !only_event_stream || type.starts_with("text/event-stream");
    }
    bool bytes(std::string_view piece) override {
        body.append(piece);
        return stop_after.empty() || body.find(stop_after) == std::string::npos;
    }
    bool cancelled() override { return cancel; }
};

TEST(HttpTransport, StreamsAnAnswerAsItArrives) {
    bypass_proxies();
    const std::string sse = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                            "Connection: close\r\n\r\nretry: 1000\n\ndata: x\n\n";
    const struct {
        std::string what, answer;
        bool only_event_stream;
        std::string stop_after;
        http::StreamEnd end;
        std::uint16_t status;
        std::string body;
    } cases[] = {
        {"an event stream the server ends", sse, false, "", http::StreamEnd::Finished, 200,
         "retry: 1000\n\ndata: x\n\n"},
        {"the receiver ends it", sse, false, "retry", http::StreamEnd::Stopped, 200,
         "retry: 1000\n\ndata: x\n\n"},
        {"a JSON answer refused at its head", kOkJson, true, "", http::StreamEnd::Stopped, 200, ""},
        {"no body, refused after the transfer",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, "",
         http::StreamEnd::Stopped, 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server(c.answer);
        http::HttpTransport transport;
        Recorder recorder;
        recorder.only_event_stream = c.only_event_stream;
        recorder.stop_after = c.stop_after;
        const auto end = transport.stream(server.url("/v1/app/pending"), "tok-s", recorder);
        ASSERT_TRUE(end) << end.error().to_string();
        EXPECT_EQ(*end, c.end);
        ASSERT_TRUE(recorder.seen_head);
        EXPECT_EQ(recorder.seen_head->first, c.status);
        EXPECT_EQ(recorder.body, c.body);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], "GET /v1/app/pending HTTP/1.1\r\nHost: " + server.host() +
                                   "\r\naccept: text/event-stream\r\n"
                                   "authorization: Bearer tok-s\r\n\r\n");
    }
}

TEST(HttpTransportPool, AHeldStreamEndsWhenCancelledOrShutDown) {
    bypass_proxies();
    RawServer server("", After::Silent);
    http::ConnectionPool pool;
    for (const bool shut_down : {false, true}) {
        SCOPED_TRACE(shut_down ? "shut down" : "cancelled");
        Recorder recorder;
        std::optional<std::expected<http::StreamEnd, http::DesktopClientError>> end;
        std::thread streaming([&] {
            http::HttpTransport transport(pool);
            end = transport.stream(server.url("/held"), "t", recorder);
        });
        const auto before = server.requests().size();
        for (int i = 0; i < 500 && server.requests().size() == before; ++i)
            std::this_thread::sleep_for(10ms);
        if (shut_down)
            pool.shut_down();
        else
            recorder.cancel = true;
        streaming.join();
        ASSERT_TRUE(end);
        if (shut_down) {
            ASSERT_FALSE(*end);
            EXPECT_EQ(end->error().to_string(),
                      "http transport: " + std::string(http::kShutDownText));
        } else {
            ASSERT_TRUE(*end);
            EXPECT_EQ(**end, http::StreamEnd::Stopped);
        }
    }
}

TEST(HttpTransportPool, ConcurrentCommandsShareThePool) {
    bypass_proxies();
    RawServer server(kKeepAliveJson, After::KeepOpen);
    http::ConnectionPool pool;
    // By name, so the threads share the pool's name cache too.
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/v1/app/pending";
    constexpr int kThreads = 4;
    constexpr int kCalls = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                http::HttpTransport transport(pool);
                const auto r = transport.request("GET", url, "t", std::nullopt);
                if (!r || r->status != 200)
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
    // Never more connections than transports in use at once.
    EXPECT_LE(server.accepted(), kThreads);
}

// A cpp-httplib server on an ephemeral loopback port, run on its own thread.
template <class Server> class Running {
public:
    explicit Running(Server& server) : server_(server) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Running() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    Server& server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpTransport, WholeBodyWhateverTheStatusThroughTheClient) {
    bypass_proxies();
    httplib::Server server;
    const std::string page = "<html><body><h1>Internal error</h1>\n</body></html>";
    server.Get("/v1/user/me", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(page, "text/html");
    });
    server.Delete("/v1/user/devices/d1",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    Running running(server);
    http::DesktopClient client("http://127.0.0.1:" + std::to_string(running.port()) + "/",
                               std::make_unique<http::HttpTransport>());

    const auto me = client.get_json("/v1/user/me", "t");
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().to_string(), "http 500: " + page);

    const auto removed = client.delete_json("v1/user/devices/d1", "t");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), http::DesktopClientError::Kind::Decode);
}

TEST(HttpTransport, AnswerBodiesAreCappedAt4MiB) {
    bypass_proxies();
    constexpr std::size_t kCap = 4 * 1024 * 1024;
    httplib::Server server;
    const auto sized = [&](std::size_t size) {
        return [size](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(size, 'x'), "application/json");
        };
    };
    server.Get("/exact", sized(kCap));
    server.Get("/over", sized(kCap + 1));
    // No Content-Length: only the byte count can stop it.
    server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json",
                                         [](std::size_t offset, httplib::DataSink& sink) {
                                             const std::string block(65536, 'y');
                                             if (offset >= 6 * 1024 * 1024) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return sink.write(block.data(), block.size());
                                         });
    });
    Running running(server);
    const std::string base = "http://127.0.0.1:" + std::to_string(running.port());
    const struct {
        const char* path;
        std::optional<std::size_t> size; // none: refused
    } cases[] = {{"/exact", kCap}, {"/over", std::nullopt}, {"/chunked", std::nullopt}};
    http::HttpTransport transport;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = transport.request("GET", base + c.path, std::nullopt, std::nullopt);
        if (c.size) {
            ASSERT_TRUE(answer) << answer.error().to_string();
            EXPECT_EQ(answer->body.size(), *c.size);
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().to_string(), "http transport: answer larger than 4 MiB");
    }
}

// A self-signed P-256 certificate for 127.0.0.1, valid for a day.
struct SelfSigned {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    SelfSigned() {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TEST(HttpTransport, SelfSignedCertificateIsRefused) {
    bypass_proxies();
    SelfSigned identity;
    httplib::SSLServer server(identity.cert, identity.key);
    ASSERT_TRUE(server.is_valid());
    std::atomic<bool> reached{false};
    server.Get("/v1/app/pending", [&](const httplib::Request&, httplib::Response& res) {
        reached = true;
        res.set_content("{}", "application/json");
    });
    Running running(server);
    http::HttpTransport transport;
    const auto response = transport.request(
        "GET", "https://127.0.0.1:" + std::to_string(running.port()) + "/v1/app/pending",
        "secret-token", std::nullopt);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), http::DesktopClientError::Kind::TransportFailure);
    EXPECT_EQ(response.error().to_string().find("secret-token"), std::string::npos);
    EXPECT_FALSE(reached);
}

} // namespace
