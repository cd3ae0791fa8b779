// The loopback redirect listener: blocking sockets on a thread of its own.
#include "kestrovan/app/oauth_loopback.hpp"

#include "kestrovan/oauth.hpp"
#include "kestrovan/text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrovan::app {

namespace {

constexpr std::size_t kReadLimit = 8192;
// Connections held open at once while waiting for the one with the request;
// browsers open a few speculative ones.
constexpr std::size_t kMaxPending = 16;

constexpr std::string_view kSuccessTitle = "Kestrovan";
constexpr std::string_view kErrorTitle = "Kestrovan: error";
constexpr std::string_view kSignedIn =
    "Signed in. You can close this tab and return to Kestrovan Desktop.";
constexpr std::string_view kStateMismatch =
    "Sign-in failed (state mismatch). You can close this tab.";
constexpr std::string_view kFailed = "Sign-in failed. You can close this tab.";
constexpr std::string_view kBadCallback = "Sign-in failed (bad callback). You can close this tab.";

std::string errno_text(int err) {
    return std::strerror(err);
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Writes the whole answer; a failure is reported as "callback response: ...".
std::expected<void, std::string> write_callback_html(int fd, std::string_view title,
                                                     std::string_view message) {
    const std::string response = callback_response(title, message);
    std::size_t sent = 0;
    while (sent < response.size()) {
        ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected("callback response: " + errno_text(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

// The request target: the second white-space separated token of the first line.
std::optional<std::string> request_target(std::string_view request) {
    auto line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
    };
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size() && tokens.size() < 2) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        if (i > start)
            tokens.push_back(line.substr(start, i - start));
    }
    if (tokens.size() < 2)
        return std::nullopt;
    return std::string(tokens[1]);
}

// Decides the page and the message for one request's bytes.
struct Verdict {
    std::string_view title;
    std::string_view message;
    OauthOutcome outcome;
};

Verdict judge(std::string_view bytes, std::string_view expected_state) {
    std::string request = text::utf8_lossy(bytes);
    auto target = request_target(request);
    text::wipe(request);
    if (!target)
        return {kErrorTitle, kBadCallback,
                std::unexpected(std::string("malformed OAuth callback request"))};
    auto parsed = oauth::parse_callback_query(*target);
    text::wipe(*target);
    if (!parsed)
        return {kErrorTitle, kFailed, std::unexpected(parsed.error().to_string())};
    if (!parsed->state || *parsed->state != expected_state) {
        text::wipe(parsed->code);
        return {kErrorTitle, kStateMismatch, std::unexpected(std::string("oauth state mismatch"))};
    }
    return {kSuccessTitle, kSignedIn, std::move(parsed->code)};
}

struct Pending {
    int fd;
    std::chrono::steady_clock::time_point deadline;
};

void close_all(std::vector<Pending>& pending) {
    for (auto& p : pending)
        ::close(p.fd);
    pending.clear();
}

void listen_loop(int listen_fd, OneShotSender<OauthOutcome> tx, std::string expected_state,
                 std::chrono::milliseconds read_timeout) {
    using clock = std::chrono::steady_clock;
    std::vector<Pending> pending;
    auto finish = [&](OauthOutcome outcome) {
        // Everything is closed before the message goes out, so a caller that
        // has the message knows the port is free again.
        close_all(pending);
        ::close(listen_fd);
        text::wipe(expected_state);
        tx.send(std::move(outcome));
    };

    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({listen_fd, POLLIN, 0});
        for (const auto& p : pending)
            fds.push_back({p.fd, POLLIN, 0});
        int timeout_ms = -1;
        if (!pending.empty()) {
            auto next = pending.front().deadline;
            for (const auto& p : pending)
                next = std::min(next, p.deadline);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now());
            timeout_ms = static_cast<int>(std::max<long long>(0, left.count() + 1));
        }
        int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return finish(std::unexpected("oauth accept: " + errno_text(errno)));
        }

        // A connection with bytes to read carries the callback: serve it.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            int fd = fds[i].fd;
            std::vector<char> buffer(kReadLimit, 0);
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n <= 0 && (n == 0 || errno == ECONNRESET)) {
                // Closed without a request (a speculative connection): skip it.
                ::close(fd);
                std::erase_if(pending, [fd](const Pending& p) { return p.fd == fd; });
                continue;
            }
            if (n < 0) {
                std::string err = "oauth callback read: " + errno_text(errno);
                return finish(std::unexpected(std::move(err)));
            }
            Verdict v =
                judge(std::string_view(buffer.data(), static_cast<std::size_t>(n)), expected_state);
            std::memset(buffer.data(), 0, buffer.size());
            (void)write_callback_html(fd, v.title, v.message);
            return finish(std::move(v.outcome));
        }

        // Connections that sent nothing in time are dropped; the wait goes on.
        auto now = clock::now();
        std::erase_if(pending, [now](const Pending& p) {
            if (p.deadline > now)
                return false;
            ::close(p.fd);
            return true;
        });

        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                    continue;
                return finish(std::unexpected("oauth accept: " + errno_text(errno)));
            }
            if (pending.size() >= kMaxPending) {
                // Make room by dropping the oldest silent connection, so the
                // browser's real request always gets in.
                ::close(pending.front().fd);
                pending.erase(pending.begin());
            }
            timeval send_limit{};
            send_limit.tv_sec = read_timeout.count() / 1000;
            send_limit.tv_usec = (read_timeout.count() % 1000) * 1000;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
            pending.push_back({fd, now + read_timeout});
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return finish(std::unexpected(std::string("oauth accept: listener socket failed")));
        }
    }
}

} // namespace

std::string callback_response(std::string_view title, std::string_view message) {
    std::string page;
    page += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
    page += title;
    page += "</title><style>"
            "body{font-family:system-ui,sans-serif;background:#080B14;color:#F7FAFF;"
            "display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0}"
            ".c{text-align:center;max-width:28rem;padding:2rem}"
            "h1{font-size:1.25rem}"
            "p{color:#C3CEE3}"
            "</style></head><body><div class=\"c\"><h1>";
    page += title;
    page += "</h1><p>";
    page += message;
    page += "</p></div></body></html>";
    std::string response = "HTTP/1.1 200 OK\r\n"
                           "Content-Type: text/html; charset=utf-8\r\n"
                           "Content-Length: " +
                           std::to_string(page.size()) +
                           "\r\n"
                           "Connection: close\r\n"
                           "\r\n";
    return response + page;
}

std::expected<LoopbackSocket, std::string> LoopbackSocket::bind_any_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected("loopback bind: " + errno_text(errno));
    sockaddr_in addr = loopback_address(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 16) < 0) {
        std::string err = "loopback bind: " + errno_text(errno);
        ::close(fd);
        return std::unexpected(std::move(err));
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) < 0) {
        std::string err = "loopback addr: " + errno_text(errno);
        ::close(fd);
        return std::unexpected(std::move(err));
    }
    return LoopbackSocket(fd, ntohs(bound.sin_port));
}

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackSocket::~LoopbackSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

int LoopbackSocket::release() {
    return std::exchange(fd_, -1);
}

void start_listener(LoopbackSocket socket, OneShotSender<OauthOutcome> tx,
                    std::string expected_state, std::chrono::milliseconds read_timeout) {
    int fd = socket.release();
    std::thread(listen_loop, fd, std::move(tx), std::move(expected_state), read_timeout).detach();
}

void send_cancel_request(std::uint16_t port) {
    static constexpr std::string_view kRequest =
        "GET /oauth/callback?error=access_denied HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "Connection: close\r\n"
        "\r\n";
    static_assert(kRequest.size() == 88);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in addr = loopback_address(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    ::close(fd);
}

} // namespace kestrovan::app
