/*
 * Incremental parser for a server-sent event stream: it takes bytes in chunks of any size and
 * returns the events each chunk completes. The unfinished line and the fields of the unfinished
 * event stay in members between calls, so a chunk may end anywhere. After an overlong line the
 * parser ignores further input.
 */
#include "kestrovan/event_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::event_stream {

std::vector<Event> Parser::feed(std::string_view bytes) {
    std::vector<Event> out;
    for (std::size_t i = 0; i < bytes.size() && !broken_; ++i) {
        const char c = bytes[i];
        // A CR ends its line at once, and the LF may arrive in a later chunk. Without this flag
        // that LF would count as a blank line and dispatch the event too early.
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n')
                continue; // the LF of a CRLF pair
        }
        if (c == '\r' || c == '\n') {
            after_cr_ = c == '\r';
            std::string text;
            text.swap(pending_);
            line(text, out);
            continue;
        }
        // A line of exactly kMaxLine bytes is accepted; one more byte breaks the parser. Events
        // already completed in this chunk are still returned.
        if (pending_.size() >= kMaxLine) {
            broken_ = true;
            pending_.clear();
            break;
        }
        pending_.push_back(c);
    }
    return out;
}

void Parser::line(std::string_view text, std::vector<Event>& out) {
    // A byte order mark may open the stream, once.
    if (!started_) {
        started_ = true;
        if (text.starts_with("\xEF\xBB\xBF"))
            text.remove_prefix(3);
    }
    // A blank line ends the event. Without a data field nothing is emitted, but the type is still
    // reset; last_id_ carries over to later events.
    if (text.empty()) {
        if (has_data_) {
            out.push_back(
                Event{.type = type_.empty() ? "message" : type_, .data = data_, .id = last_id_});
        }
        data_.clear();
        has_data_ = false;
        type_.clear();
        return;
    }
    if (text.front() == ':')
        return;
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (value.starts_with(' '))
        value.remove_prefix(1);
    if (name == "data") {
        // Repeated data fields are joined by a newline: "a" then "b" gives "a\nb".
        if (has_data_)
            data_.push_back('\n');
        data_.append(value);
        has_data_ = true;
    } else if (name == "event") {
        type_ = value;
    } else if (name == "id") {
        if (value.find('\0') == std::string_view::npos)
            last_id_ = value;
    } else if (name == "retry") {
        // Nine digits at most keeps the sum far inside 64 bits; any other value leaves retry_ as
        // it was.
        const bool digits = !value.empty() && value.size() <= 9 &&
                            std::ranges::all_of(value, [](char d) { return d >= '0' && d <= '9'; });
        if (digits) {
            std::int64_t ms = 0;
            for (const char d : value)
                ms = ms * 10 + (d - '0');
            retry_ = std::chrono::milliseconds{ms};
        }
    }
}

} // namespace kestrovan::event_stream
