/*
 * Stands in for the network behind http::DesktopClient. A test queues successes and failures in
 * one list, the client's calls consume it from the front, and the test then reads the recorded
 * requests.
 */
#pragma once
// A transport that records every request and replays canned answers in order.
#include "kestrovan/http.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan::testing {

struct RecordedRequest {
    std::string method;
    std::string url;
    std::optional<std::string> bearer;
    std::optional<std::string> body;
};

class FakeTransport : public http::Transport {
public:
    std::vector<RecordedRequest> requests;

    // Returns the fake itself so that answers can be chained in call order.
    FakeTransport& answer(std::uint16_t status, std::string body) {
        answers_.push_back(http::Response{status, std::move(body)});
        return *this;
    }
    FakeTransport& fail(http::DesktopClientError error) {
        answers_.push_back(std::unexpected(std::move(error)));
        return *this;
    }

    std::expected<http::Response, http::DesktopClientError>
    request(std::string_view method, std::string_view url, std::optional<std::string_view> bearer,
            std::optional<std::string_view> body) override {
        // Copies the arguments, since the views may not outlive the call, and records before
        // looking for an answer, so a surplus call is visible too.
        requests.push_back({std::string(method), std::string(url),
                            bearer ? std::optional<std::string>(*bearer) : std::nullopt,
                            body ? std::optional<std::string>(*body) : std::nullopt});
        if (answers_.empty())
            return std::unexpected(http::DesktopClientError::transport_failure("no canned answer"));
        // Moved out first because pop_front destroys the element.
        auto next = std::move(answers_.front());
        answers_.pop_front();
        return next;
    }

private:
    std::deque<std::expected<http::Response, http::DesktopClientError>> answers_;
};

} // namespace kestrovan::testing
