#pragma once
// A reader of `text/event-stream` bodies: bytes in, whole events out. It
// keeps the rules browsers keep for server-sent events: lines end in CR, LF or
// CRLF; a line starting with ':' is a comment; `data` lines join with LF; an
// empty line ends the event; `id` and `retry` persist across events.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::event_stream {

struct Event {
    std::string type = "message"; // the `event` field, "message" when absent
    std::string data;             // `data` lines joined by LF
    std::string id;               // the last event id seen up to this event
};

// Longest line kept; a longer one marks the stream as broken, since a broker
// that means well never sends one.
inline constexpr std::size_t kMaxLine = std::size_t{64} * 1024;

class Parser {
public:
    // Takes the next bytes of the body; returns the events they completed.
    // After a line longer than kMaxLine, `broken()` is true and nothing more
    // is parsed.
    std::vector<Event> feed(std::string_view bytes);

    bool broken() const { return broken_; }
    // The last `retry` the stream set, if any.
    std::optional<std::chrono::milliseconds> retry() const { return retry_; }
    const std::string& last_event_id() const { return last_id_; }

private:
    void line(std::string_view text, std::vector<Event>& out);

    std::string pending_;
    bool after_cr_ = false;
    bool started_ = false;
    bool broken_ = false;
    std::string data_;
    bool has_data_ = false;
    std::string type_;
    std::string last_id_;
    std::optional<std::chrono::milliseconds> retry_;
};

} // namespace kestrovan::event_stream
