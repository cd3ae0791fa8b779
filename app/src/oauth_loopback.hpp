#pragma once
// The one-shot HTTP listener on the IPv4 loopback address that receives the
// browser's OAuth redirect, and the page it answers with.
#include "oneshot.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrovan::app {

// The listener's one message: the authorization code, or an error text.
using OauthOutcome = std::expected<std::string, std::string>;

// A bound, listening socket on 127.0.0.1 with the port the system chose.
// Closes the socket when released unless ownership moved to a listener thread.
class LoopbackSocket {
public:
    static std::expected<LoopbackSocket, std::string> bind_any_port();
    LoopbackSocket(LoopbackSocket&& other) noexcept;
    LoopbackSocket& operator=(LoopbackSocket&&) = delete;
    LoopbackSocket(const LoopbackSocket&) = delete;
    ~LoopbackSocket();

    std::uint16_t port() const { return port_; }
    int release(); // hands the descriptor over

private:
    LoopbackSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The whole HTTP/1.1 answer: status line, headers and the HTML page, with
// title and message escaped as HTML text.
std::string callback_response(std::string_view title, std::string_view message);

// Starts the detached listener thread. It reads each connection until the end
// of its request line, 8192 bytes or `read_timeout`. Only a request for
// "/oauth/callback" whose `state` equals `expected_state` counts (error
// answers included); every other request gets a 404 and the wait goes on, as
// do connections that send nothing in time. The request that counts is
// answered with a page; then everything is closed and exactly one message is
// sent. Fails only when the listener's wake-up cannot be made.
std::expected<void, std::string> start_listener(LoopbackSocket socket,
                                                OneShotSender<OauthOutcome> tx,
                                                std::string expected_state,
                                                std::chrono::milliseconds read_timeout);

// Wakes the listener on `port`, which then ends with "oauth error:
// access_denied". Does nothing when no listener of this process runs there.
void cancel_listener(std::uint16_t port);

} // namespace kestrovan::app
