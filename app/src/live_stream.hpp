#pragma once
// The broker's event stream for the pending watcher. A reader thread holds
// the stream open and reports what arrives; `live::Machine` decides when to
// connect, when to give up and when to fetch. The watcher's thread asks what
// is due and does it; the reader never fetches or touches the store.
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/live_mode.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace kestrovan::app {

class LiveStream {
public:
    // `wake` wakes the watcher's thread; it is called from the reader thread
    // with no lock of this class held.
    LiveStream(TransportFactory& transports, std::function<void()> wake);
    ~LiveStream(); // ends the reader and waits for it
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;

    // The watcher's thread: what is due now (a missed deadline ends the try).
    live::Due due(live::Time now);
    // The watcher's thread: a stream try against `origin` with `token`.
    void connect(live::Time now, std::string_view origin, SecretText token);
    void fetched(live::Time now);
    live::Time next_wake();
    live::Mode mode();
    bool trying();
    // Any thread, without waiting: a new account, or the network came back.
    // The try ends and the next starts at once.
    void restart(live::Time now);

private:
    void read(const std::stop_token& stop, std::uint64_t attempt, const std::string& url,
              SecretText token);
    double jitter(); // under mutex_

    TransportFactory& transports_;
    std::function<void()> wake_;
    std::mutex mutex_;
    live::Machine machine_;
    std::uint64_t seed_ = 0x2545f4914f6cdd1dULL;
    std::jthread reader_; // the watcher's thread's only
};

} // namespace kestrovan::app
