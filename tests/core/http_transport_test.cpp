// HttpTransport against real servers on 127.0.0.1: a raw socket server that
// captures the request bytes exactly as received, and cpp-httplib servers
// (plain and TLS) for answers.
#include "kestrovan/http.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kestrovan;
using namespace std::chrono_literals;

namespace {

// Accepts connections on an ephemeral loopback port, records each request
// (head and Content-Length body) and sends a canned answer, or never answers.
class RawServer {
public:
    explicit RawServer(std::string answer, bool silent = false)
        : answer_(std::move(answer)), silent_(silent) {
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

private:
    // Waits for `fd` to become readable, giving up when the server stops.
    bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }

    void serve() {
        while (wait_readable(fd_)) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string request;
            char buf[4096];
            std::size_t need = std::string::npos;
            while (wait_readable(client)) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
                const auto head_end = request.find("\r\n\r\n");
                if (head_end != std::string::npos && need == std::string::npos) {
                    std::size_t body = 0;
                    std::string lower = request.substr(0, head_end);
                    for (auto& ch : lower)
                        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    if (const auto cl = lower.find("\r\ncontent-length: "); cl != std::string::npos)
                        body = std::stoul(lower.substr(cl + 18));
                    need = head_end + 4 + body;
                }
                if (need != std::string::npos && request.size() >= need)
                    break;
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (silent_) {
                while (wait_readable(client) && ::recv(client, buf, sizeof buf, 0) > 0) {
                }
            } else {
                ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    std::string answer_;
    bool silent_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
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
        RawServer silent("", /*silent=*/true);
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
