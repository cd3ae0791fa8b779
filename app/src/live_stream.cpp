/*
 * Runs one streaming request at a time on a reader thread and turns what it sees into calls on
 * machine_. connect() replaces the reader, read() reports received pieces and the end, and due()
 * or restart() ask it to stop. machine_, seed_ and reader_ are shared between threads and used
 * under mutex_. The lock is released before a reader is joined or wake_ is called, since either
 * could otherwise block on it.
 */
#include "live_stream.hpp"

#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/endpoints.hpp"
#include "kestrovan/event_stream.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/live_mode.hpp"
#include "kestrovan/text.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kestrovan::app {

namespace {

live::Time steady_now() {
    return std::chrono::steady_clock::now();
}

// Parameters are cut off and ASCII case is folded, so `Text/Event-Stream; charset=utf-8` matches.
bool is_event_stream(std::string_view type) {
    std::string lower(text::trim(type.substr(0, type.find(';'))));
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower == "text/event-stream";
}

} // namespace

LiveStream::LiveStream(TransportFactory& transports, std::function<void()> wake)
    : transports_(transports), wake_(std::move(wake)),
      machine_(steady_now(), [this] { return jitter(); }) {}

// The thread is moved out under the lock and joined when `last` goes out of scope, with the lock
// free. The reader's final report still needs mutex_ and the other members, which outlive this
// body.
LiveStream::~LiveStream() {
    std::jthread last;
    {
        std::lock_guard guard(mutex_);
        last = std::move(reader_);
    }
    last.request_stop();
}

// One step of a linear congruential generator, wrapping at 64 bits. The top 53 bits divided by
// 2^53 give a value from 0 up to but not including 1, exact in a double. It takes no lock, as
// machine_ is called with mutex_ already held.
double LiveStream::jitter() {
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed_ >> 11) / 9007199254740992.0;
}

live::Due LiveStream::due(live::Time now) {
    std::lock_guard guard(mutex_);
    const auto due = machine_.due(now);
    // Only asks: the reader notices through cancelled(), and the join is left to connect() or the
    // destructor.
    if (due.abort) {
        reader_.request_stop();
    }
    return due;
}

void LiveStream::connect(live::Time now, std::string_view origin, SecretText token) {
    std::uint64_t attempt = 0;
    {
        std::lock_guard guard(mutex_);
        // Each report carries the number of its own try, so a late one from the old reader is not
        // labelled as the new try's.
        attempt = machine_.connecting(now);
    }
    std::string url(origin);
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url += endpoints::kAppPending;
    // A try still winding down was asked to stop; it ends within a second.
    // It is joined without the lock, which its last report takes.
    std::jthread old;
    {
        std::lock_guard guard(mutex_);
        old = std::move(reader_);
    }
    old.request_stop();
    // Assigning an empty jthread joins the old one, so two readers never overlap. On the first
    // connect there is nothing to join.
    old = {};
    std::lock_guard guard(mutex_);
    // The thread owns its URL and token, because the caller's view may end before it does. Holding
    // the lock across start and assignment makes its first report wait until reader_ is set.
    reader_ = std::jthread([this, attempt, url = std::move(url),
                            token = std::move(token)](const std::stop_token& stop) mutable {
        read(stop, attempt, url, std::move(token));
    });
}

void LiveStream::fetched(live::Time now) {
    std::lock_guard guard(mutex_);
    machine_.fetched(now);
}

live::Time LiveStream::next_wake() {
    std::lock_guard guard(mutex_);
    return machine_.next_wake();
}

live::Mode LiveStream::mode() {
    std::lock_guard guard(mutex_);
    return machine_.mode();
}

bool LiveStream::trying() {
    std::lock_guard guard(mutex_);
    return machine_.trying();
}

void LiveStream::restart(live::Time now) {
    std::lock_guard guard(mutex_);
    machine_.restart(now);
    reader_.request_stop();
}

void LiveStream::read(const std::stop_token& stop, std::uint64_t attempt, const std::string& url,
                      SecretText token) {
    struct Receiver final : http::StreamReceiver {
        LiveStream& self;
        const std::stop_token& stop;
        std::uint64_t attempt;
        event_stream::Parser parser;
        std::optional<live::End> refused; // set when the answer is no stream
        bool broken = false;
        bool first = true;

        Receiver(LiveStream& s, const std::stop_token& st, std::uint64_t a)
            : self(s), stop(st), attempt(a) {}

        // A 200 with a JSON body or a 404 gives NotOffered; a 401 or 500 gives Failed.
        bool head(std::uint16_t status, std::string_view type) override {
            if (status == 200 && is_event_stream(type)) {
                return true;
            }
            // The list itself, or no such resource: a broker without the stream.
            const bool not_offered = status == 200 || status == 404 || status == 406;
            refused = not_offered ? live::End::NotOffered : live::End::Failed;
            return false;
        }
        bool bytes(std::string_view piece) override {
            const bool event = !parser.feed(piece).empty();
            if (parser.broken()) {
                broken = true;
                return false;
            }
            {
                std::lock_guard guard(self.mutex_);
                self.machine_.received(attempt, steady_now(), event);
            }
            // Wakes for every piece that yields an event, and once for the first piece that yields
            // none.
            if (event || std::exchange(first, false)) {
                self.wake_();
            }
            return true;
        }
        bool cancelled() override { return stop.stop_requested(); }
    };

    Receiver receiver(*this, stop, attempt);
    const auto end = transports_.make()->stream(url, token.str(), receiver);
    // Failed stands for whatever is not matched below, including a cancelled try and a transport
    // error. A refusal by head() takes precedence over the transport's own result.
    live::End how = live::End::Failed;
    if (receiver.refused) {
        how = *receiver.refused;
    } else if (end && *end == http::StreamEnd::Finished) {
        how = live::End::Closed;
    }
    {
        std::lock_guard guard(mutex_);
        machine_.ended(attempt, steady_now(), how);
    }
    wake_();
}

} // namespace kestrovan::app
