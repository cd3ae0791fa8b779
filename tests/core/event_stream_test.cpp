/*
 * Tests the incremental parser for server-sent events. Text goes in through feed(), which returns
 * the events completed by that piece, while the parser itself carries the unfinished line, the
 * last id, the retry time and the broken flag from one call to the next. The tests therefore feed
 * the same text in different pieces and expect the same events.
 */
#include "kestrovan/event_stream.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace kestrovan::event_stream;
using namespace std::chrono_literals;

namespace {

// Holds the three compared texts of an Event, so table rows can be written as brace lists and
// whole vectors compared with ==.
struct Seen {
    std::string type, data, id;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<Event>& events) {
    std::vector<Seen> out;
    for (const auto& e : events)
        out.push_back({e.type, e.data, e.id});
    return out;
}

TEST(EventStream, ParsesEventsAsBrowsersDo) {
    // Retry is read from the parser, not from an event, so a row can expect a value with no
    // events; 1500 stays because "2x" and "-1" are ignored. The NUL row passes its length, 24,
    // since a plain literal would end at the NUL. The BOM literal is split because the f of "foo"
    // would otherwise extend the hex escape.
    const struct {
        std::string what, body;
        std::vector<Seen> events;
        std::optional<std::chrono::milliseconds> retry;
    } cases[] = {
        {"a broker's event",
         "id: 7\nevent: pending\ndata: {\"count\":2}\n\n",
         {{"pending", "{\"count\":2}", "7"}},
         {}},
        {"comments only", ": keepalive\n\n: still\n\n", {}, {}},
        {"multi-line data joins with LF",
         "data: a\ndata:b\ndata\n\n",
         {{"message", "a\nb\n", ""}},
         {}},
        {"CR and CRLF end lines",
         "data: x\r\rdata: y\r\n\r\n",
         {{"message", "x", ""}, {"message", "y", ""}},
         {}},
        {"only one leading space is dropped", "data:  two\n\n", {{"message", " two", ""}}, {}},
        {"no data, no event; the type resets",
         "event: pending\n\ndata: z\n\n",
         {{"message", "z", ""}},
         {}},
        {"unfinished event is held", "data: a\n", {}, {}},
        {"ids persist, an empty id clears",
         "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
         {{"message", "a", "1"}, {"message", "b", "1"}, {"message", "c", ""}},
         {}},
        {"an id with NUL is ignored",
         std::string("id: 5\n\nid: 6\0x\ndata: a\n\n", 24),
         {{"message", "a", "5"}},
         {}},
        {"retry takes digits only", "retry: 1500\nretry: 2x\nretry: -1\n: c\n\n", {}, 1500ms},
        {"unknown fields and a BOM",
         "\xEF\xBB\xBF"
         "foo: bar\ndata: d\n\n",
         {{"message", "d", ""}},
         {}},
    };
    for (const auto& c : cases) {
        // Whole, and one byte at a time: the split must not matter.
        Parser whole;
        EXPECT_EQ(seen(whole.feed(c.body)), c.events) << c.what;
        EXPECT_EQ(whole.retry(), c.retry) << c.what;
        Parser bytes;
        std::vector<Event> got;
        // Single bytes put a CR and its LF in separate calls, where the LF must not count as
        // another, blank line.
        for (const char b : c.body) {
            for (auto& e : bytes.feed(std::string_view(&b, 1)))
                got.push_back(std::move(e));
        }
        EXPECT_EQ(seen(got), c.events) << c.what << " (byte by byte)";
        EXPECT_FALSE(whole.broken()) << c.what;
    }
}

TEST(EventStream, AnOverlongLineBreaksTheStream) {
    Parser p;
    // A line of exactly kMaxLine characters is still within the limit; the next "a" makes it one
    // too long. The valid event later in that same piece must then be dropped as well.
    EXPECT_TRUE(p.feed(std::string(kMaxLine, 'a')).empty());
    EXPECT_FALSE(p.broken());
    EXPECT_TRUE(p.feed("a\n\ndata: late\n\n").empty());
    EXPECT_TRUE(p.broken());
    Parser fits;
    // "data: " takes 6 characters, so this line is exactly kMaxLine long and must still give its
    // event; the line end is not counted.
    EXPECT_EQ(fits.feed("data: " + std::string(kMaxLine - 6, 'b') + "\n\n").size(), 1u);
}

} // namespace
