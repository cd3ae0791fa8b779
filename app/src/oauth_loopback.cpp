// The loopback redirect listener: blocking sockets on a thread of its own.
#include "oauth_loopback.hpp"

#include "kestrovan/crypto.hpp"
#include "kestrovan/oauth.hpp"
#include "kestrovan/text.hpp"
#include "oneshot.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>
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
constexpr std::string_view kFailed = "Sign-in failed. You can close this tab.";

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

// The request target: the second token of the first line, split at runs of
// Unicode white space.
std::optional<std::string> request_target(std::string_view request) {
    auto line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    const auto tokens = text::split_unicode_space(line);
    if (tokens.size() < 2)
        return std::nullopt;
    return std::string(tokens[1]);
}

constexpr std::string_view kCallbackPath = "/oauth/callback";

// Compares without stopping at the first differing byte.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// True only for the browser coming back from this sign-in: the callback path
// with this sign-in's state. Anything else (a favicon request, a probe, a
// page guessing at the port, error answers included) must not end it.
bool is_this_callback(std::string_view target, std::string_view expected_state) {
    const auto q = target.find('?');
    if (target.substr(0, q) != kCallbackPath || q == std::string_view::npos)
        return false;
    auto state = oauth::callback_state(target);
    const bool same = state && same_secret(*state, expected_state);
    if (state)
        text::wipe(*state);
    return same;
}

// Decides the page and the message for one request's bytes.
struct Verdict {
    std::string_view title;
    std::string_view message;
    OauthOutcome outcome;
};

// Nothing when the request is stray: it gets a 404 and the wait goes on.
std::optional<Verdict> judge(std::string_view bytes, std::string_view expected_state) {
    std::string request = text::utf8_lossy(bytes);
    auto target = request_target(request);
    text::wipe(request);
    if (!target)
        return std::nullopt;
    if (!is_this_callback(*target, expected_state)) {
        text::wipe(*target);
        return std::nullopt;
    }
    auto parsed = oauth::parse_callback_query(*target);
    text::wipe(*target);
    if (!parsed)
        return Verdict{kErrorTitle, kFailed, std::unexpected(parsed.error().to_string())};
    return Verdict{kSuccessTitle, kSignedIn, std::move(parsed->code)};
}

// The wake-ups of the running listeners, by port. A cancel reaches its
// listener only from inside the process: no request on the port, which any
// page in the browser could send too, can end a sign-in without its state.
// Never destroyed: detached listener threads may outlive static destruction.
struct Wakes {
    std::mutex mutex;
    std::map<std::uint16_t, int> fds; // eventfd of each listener
};
Wakes& wakes() {
    static Wakes* w = new Wakes;
    return *w;
}

void forget_wake(std::uint16_t port, int fd) {
    auto& w = wakes();
    std::lock_guard lock(w.mutex);
    if (auto it = w.fds.find(port); it != w.fds.end() && it->second == fd)
        w.fds.erase(it);
    ::close(fd);
}

// An accepted connection and what it has sent so far.
struct Pending {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string bytes;
};

void drop(Pending& p) {
    text::wipe(p.bytes);
    ::close(p.fd);
}

void close_all(std::vector<Pending>& pending) {
    for (auto& p : pending)
        drop(p);
    pending.clear();
}

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\n"
                                       "Content-Type: text/plain; charset=utf-8\r\n"
                                       "Content-Length: 10\r\n"
                                       "Connection: close\r\n"
                                       "\r\n"
                                       "Not Found\n";

// Reads what has arrived on a ready connection. The request line is complete
// once a line feed came, the read limit was reached, or the peer stopped
// sending.
enum class ReadState : std::uint8_t { More, Complete, Closed, Failed };
ReadState read_more(Pending& p, int& err) {
    char chunk[1024];
    const std::size_t room = std::min(sizeof chunk, kReadLimit - p.bytes.size());
    ssize_t n = ::recv(p.fd, chunk, room, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return ReadState::More;
        if (errno == ECONNRESET)
            return p.bytes.empty() ? ReadState::Closed : ReadState::Complete;
        err = errno;
        return ReadState::Failed;
    }
    if (n == 0)
        return p.bytes.empty() ? ReadState::Closed : ReadState::Complete;
    const std::size_t before = p.bytes.size();
    p.bytes.append(chunk, static_cast<std::size_t>(n));
    crypto::secure_wipe(chunk, sizeof chunk);
    if (p.bytes.find('\n', before) != std::string::npos || p.bytes.size() >= kReadLimit)
        return ReadState::Complete;
    return ReadState::More;
}

void listen_loop(int listen_fd, std::uint16_t port, int wake_fd, OneShotSender<OauthOutcome> tx,
                 std::string expected_state, std::chrono::milliseconds read_timeout) {
    using clock = std::chrono::steady_clock;
    std::vector<Pending> pending;
    auto finish = [&](OauthOutcome outcome) {
        // Everything is closed before the message goes out, so a caller that
        // has the message knows the port is free again. The wake-up goes
        // first, so a cancel never reaches a later listener on the same port.
        forget_wake(port, wake_fd);
        close_all(pending);
        ::close(listen_fd);
        text::wipe(expected_state);
        tx.send(std::move(outcome));
    };
    // Judges a connection's request. True when it ended the sign-in; a stray
    // request is answered with 404 and closed, and the wait goes on.
    auto serve = [&](std::size_t index) -> bool {
        Pending p = std::move(pending[index]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
        auto verdict = judge(p.bytes, expected_state);
        if (!verdict) {
            (void)::send(p.fd, kNotFound.data(), kNotFound.size(), MSG_NOSIGNAL);
            drop(p);
            return false;
        }
        (void)write_callback_html(p.fd, verdict->title, verdict->message);
        drop(p);
        finish(std::move(verdict->outcome));
        return true;
    };

    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({listen_fd, POLLIN, 0});
        fds.push_back({wake_fd, POLLIN, 0});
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

        if (fds[1].revents != 0)
            return finish(std::unexpected(std::string("oauth error: access_denied")));

        // Gather what the connections sent; a whole request line is judged.
        for (std::size_t i = fds.size() - 1; i >= 2; --i) {
            if (fds[i].revents == 0)
                continue;
            const std::size_t at = i - 2; // pending index; erasing from the back keeps the rest
            int err = 0;
            switch (read_more(pending[at], err)) {
            case ReadState::More:
                break;
            case ReadState::Closed:
                // Closed without a request (a speculative connection): skip it.
                drop(pending[at]);
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case ReadState::Failed:
                return finish(std::unexpected("oauth callback read: " + errno_text(err)));
            case ReadState::Complete:
                if (serve(at))
                    return;
                break;
            }
        }

        // At the read time-out a connection is judged on what it sent; one
        // that sent nothing is dropped. Either way the wait goes on unless
        // the request ended the sign-in.
        auto now = clock::now();
        for (std::size_t i = pending.size(); i-- > 0;) {
            if (pending[i].deadline > now)
                continue;
            if (pending[i].bytes.empty()) {
                drop(pending[i]);
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (serve(i)) {
                return;
            }
        }

        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                    continue;
                return finish(std::unexpected("oauth accept: " + errno_text(errno)));
            }
            if (pending.size() >= kMaxPending) {
                // Make room by dropping the oldest connection, so the
                // browser's real request always gets in.
                drop(pending.front());
                pending.erase(pending.begin());
            }
            timeval send_limit{};
            send_limit.tv_sec = read_timeout.count() / 1000;
            send_limit.tv_usec = (read_timeout.count() % 1000) * 1000;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
            pending.push_back({fd, now + read_timeout, {}});
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return finish(std::unexpected(std::string("oauth accept: listener socket failed")));
        }
    }
}

} // namespace

std::string callback_response(std::string_view title_text, std::string_view message_text) {
    // The pages show fixed texts; escaped all the same, so no text can ever
    // become markup.
    const std::string title = text::escape_markup(title_text);
    const std::string message = text::escape_markup(message_text);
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

std::expected<void, std::string> start_listener(LoopbackSocket socket,
                                                OneShotSender<OauthOutcome> tx,
                                                std::string expected_state,
                                                std::chrono::milliseconds read_timeout) {
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        text::wipe(expected_state);
        return std::unexpected("loopback: " + errno_text(errno));
    }
    const std::uint16_t port = socket.port();
    {
        auto& w = wakes();
        std::lock_guard lock(w.mutex);
        w.fds[port] = wake_fd;
    }
    int fd = socket.release();
    std::thread(listen_loop, fd, port, wake_fd, std::move(tx), std::move(expected_state),
                read_timeout)
        .detach();
    return {};
}

void cancel_listener(std::uint16_t port) {
    auto& w = wakes();
    std::lock_guard lock(w.mutex);
    if (auto it = w.fds.find(port); it != w.fds.end())
        (void)::eventfd_write(it->second, 1);
}

} // namespace kestrovan::app
