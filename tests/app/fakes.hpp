/*
 * Stands in for the window shell, tray, broker transport and local presence prompt, so that tests
 * can run a whole Application and then inspect what it did. A command enters through
 * AppFixture::call, which blocks until the reply; broker requests made on the way are recorded and
 * answered from the newest matching route. The fakes guard their records with mutexes because the
 * application may use them from its own threads. Tests can stop work at chosen points, with a
 * request gate, an open presence prompt or a queue of main-thread tasks, and must release it
 * before waiting for anything that depends on it.
 */
#pragma once
// Inspectable fakes of the platform seams and a fixture that wires one
// Application to them. Shared by every application test.
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/memory_keychain.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/http.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrovan::app::testing {

struct EmittedEvent {
    std::optional<std::string> label; // none: to every page
    std::string event;
    // Ordered JSON keeps the keys as the application inserted them, so a test can compare dumped
    // text.
    nlohmann::ordered_json payload;
};

class FakeTrayHost final : public TrayHost {
public:
    // The shell holds this record too, so a test can read it after the application has destroyed
    // its tray host. Trays created one after another write to the same record.
    struct Record {
        std::mutex mutex;
        std::vector<std::string> tooltips;
        std::vector<MenuModel> menus;
        std::vector<bool> attention;     // each status change, true for "needs attention"
        std::optional<std::string> fail; // set: every call fails with this text, unrecorded
    };
    explicit FakeTrayHost(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    std::expected<void, std::string> set_tooltip(std::string_view text) override {
        std::lock_guard g(record_->mutex);
        if (record_->fail)
            return std::unexpected(*record_->fail);
        record_->tooltips.emplace_back(text);
        return {};
    }
    std::expected<void, std::string> set_menu(const MenuModel& menu) override {
        std::lock_guard g(record_->mutex);
        if (record_->fail)
            return std::unexpected(*record_->fail);
        record_->menus.push_back(menu);
        return {};
    }
    std::expected<void, std::string> set_needs_attention(bool needed) override {
        std::lock_guard g(record_->mutex);
        if (record_->fail)
            return std::unexpected(*record_->fail);
        record_->attention.push_back(needed);
        return {};
    }

private:
    std::shared_ptr<Record> record_;
};

// Records everything the application asks of the window shell.
class FakeShell final : public Shell {
public:
    std::expected<void, std::string> emit_all(std::string_view event,
                                              const nlohmann::ordered_json& payload) override {
        std::lock_guard g(mutex);
        events.push_back({std::nullopt, std::string(event), payload});
        return {};
    }
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             const nlohmann::ordered_json& payload) override {
        std::lock_guard g(mutex);
        events.push_back({std::string(label), std::string(event), payload});
        return {};
    }
    // A label counts as a window once build_window has succeeded. Hiding does not remove it.
    bool has_window(std::string_view label) override {
        std::lock_guard g(mutex);
        return windows.contains(std::string(label));
    }
    std::expected<void, std::string> build_window(const WindowSpec& spec) override {
        {
            // This scope must end before log() is called, because log() takes the same mutex,
            // which is not recursive, and would deadlock. A build error returns before anything is
            // recorded.
            std::lock_guard g(mutex);
            if (build_error)
                return std::unexpected(*build_error);
            built.push_back(spec);
            windows.insert(spec.label);
        }
        return log("build " + spec.label);
    }
    // Like the other window operations that go through log(), this succeeds even for a label that
    // was never built, and it keeps no visible or hidden state.
    std::expected<void, std::string> show_window(std::string_view label) override {
        return log("show " + std::string(label));
    }
    std::expected<void, std::string> hide_window(std::string_view label) override {
        return log("hide " + std::string(label));
    }
    std::expected<void, std::string> unminimize_window(std::string_view label) override {
        return log("unminimize " + std::string(label));
    }
    std::expected<void, std::string> minimize_window(std::string_view label) override {
        return log("minimize " + std::string(label));
    }
    std::expected<void, std::string> focus_window(std::string_view label) override {
        return log("focus " + std::string(label));
    }
    void set_accessible_name(std::string_view label, std::string_view name) override {
        std::lock_guard g(mutex);
        accessible_names.push_back(std::string(label) + " " + std::string(name));
    }
    std::expected<void, std::string> set_window_size(std::string_view label, int w,
                                                     int h) override {
        return log("size " + std::string(label) + " " + std::to_string(w) + "x" +
                   std::to_string(h));
    }
    std::expected<void, std::string> set_window_position(std::string_view label, int x,
                                                         int y) override {
        return log("position " + std::string(label) + " " + std::to_string(x) + "," +
                   std::to_string(y));
    }
    // The handler is only kept, and a second one for the same label replaces the first. A test
    // plays the close request by calling it from close_handlers.
    void on_close_requested(std::string_view label, std::function<bool()> handler) override {
        std::lock_guard g(mutex);
        close_handlers[std::string(label)] = std::move(handler);
    }
    std::expected<std::optional<Monitor>, std::string> primary_monitor() override {
        std::lock_guard g(mutex);
        return primary;
    }
    std::expected<std::vector<Monitor>, std::string> monitors() override {
        std::lock_guard g(mutex);
        return all_monitors;
    }
    std::optional<Monitor> active_monitor() override {
        std::lock_guard g(mutex);
        return active;
    }
    // The test fires this handler itself. It should not hold the mutex while doing so, since a
    // handler that asks for monitors() locks it again.
    void on_monitors_changed(std::function<void()> handler) override {
        std::lock_guard g(mutex);
        monitors_changed = std::move(handler);
    }
    std::expected<std::unique_ptr<TrayHost>, std::string> create_tray(TrayIconSpec spec) override {
        std::lock_guard g(mutex);
        if (tray_error)
            return std::unexpected(*tray_error);
        // Set only on success, so after a tray_error the spec still shows the last tray that was
        // created, or none.
        tray_spec = std::move(spec);
        return std::make_unique<FakeTrayHost>(tray);
    }
    std::expected<void, std::string> open_url(std::string_view url) override {
        std::function<std::expected<void, std::string>(std::string)> hook;
        {
            std::lock_guard g(mutex);
            opened_urls.emplace_back(url);
            // The hook is copied under the lock and called after it is released, so it may use the
            // shell itself. The URL is already recorded by then, even when the hook returns a
            // failure.
            hook = open_url_hook;
        }
        return hook ? hook(std::string(url)) : std::expected<void, std::string>{};
    }
    // Only notes the code; the test process goes on, and a later call overwrites the value.
    void exit(int code) override {
        std::lock_guard g(mutex);
        exit_code = code;
    }
    std::expected<void, std::string> notify(Notification notification) override {
        std::lock_guard g(mutex);
        if (notify_error)
            return std::unexpected(*notify_error);
        // posted keeps every post, while notices keeps one entry for each key: posting the same
        // key twice gives two entries in posted and one notice, the later one.
        posted.push_back(notification.key);
        // std::move is only a cast here, so the key is still intact when the map looks it up; the
        // contents move in the assignment that follows.
        notices[notification.key] = std::move(notification);
        return {};
    }
    void withdraw_notification(std::string_view key) override {
        std::lock_guard g(mutex);
        // Only a notice that is up is recorded as withdrawn, so withdrawing the same key twice in
        // a row adds one entry.
        if (notices.erase(std::string(key)))
            withdrawn.emplace_back(key);
    }
    // Runs the task at once on the calling thread, or, with queue_main set,
    // keeps it until drain_main() runs it on the test's thread.
    void run_on_main(std::function<void()> task) override {
        {
            std::lock_guard g(main_mutex);
            if (queue_main) {
                main_tasks.push_back(std::move(task));
                main_cv.notify_all();
                return;
            }
        }
        // Runs with main_mutex released, so the task may call run_on_main again without deadlock.
        task();
    }
    // Runs the queued tasks, also those they queue; the number run.
    std::size_t drain_main() {
        std::size_t ran = 0;
        while (true) {
            std::function<void()> task;
            {
                std::lock_guard g(main_mutex);
                // An empty queue ends the drain. Tasks that another thread adds afterwards wait
                // for the next call, and a task that always queues itself again would keep this
                // loop from ending.
                if (main_tasks.empty())
                    return ran;
                // The oldest task is taken out under the lock and run without it, so it can queue
                // more. One task that queues a second makes drain_main return 2.
                task = std::move(main_tasks.front());
                main_tasks.erase(main_tasks.begin());
            }
            task();
            ++ran;
        }
    }
    // Waits until a task is queued or the time passes; true when one is.
    bool wait_main_task(std::chrono::milliseconds timeout) {
        std::unique_lock g(main_mutex);
        // The condition is checked before waiting, so a task queued earlier is noticed at once.
        // The task stays in the queue for drain_main. Without queue_main nothing is queued and the
        // wait runs out.
        return main_cv.wait_for(g, timeout, [&] { return !main_tasks.empty(); });
    }

    // Guards the members below except the main-task ones, which have main_mutex. A test that reads
    // or changes them while application threads may be running has to lock it.
    std::mutex mutex;
    std::vector<EmittedEvent> events;
    std::set<std::string> windows;
    std::vector<WindowSpec> built;
    std::vector<std::string> window_ops;       // "show main", "size approval-toast 400x340", ...
    std::vector<std::string> accessible_names; // "label name"
    std::map<std::string, std::function<bool()>> close_handlers;
    std::optional<Monitor> primary = Monitor{0, 0, 1920, 1080, 1.0};
    std::vector<Monitor> all_monitors = {Monitor{0, 0, 1920, 1080, 1.0}};
    std::optional<Monitor> active; // the monitor the user works on, when known
    std::function<void()> monitors_changed;
    std::optional<std::string> tray_error;
    std::optional<std::string> build_error; // every window build fails with it
    std::optional<TrayIconSpec> tray_spec;
    // Exists before any tray does, so a test can set fail on it ahead of create_tray.
    std::shared_ptr<FakeTrayHost::Record> tray = std::make_shared<FakeTrayHost::Record>();
    std::vector<std::string> opened_urls;
    // Called (outside the lock) for each URL opened; its result is returned.
    std::function<std::expected<void, std::string>(std::string)> open_url_hook;
    std::optional<int> exit_code;
    std::map<std::string, Notification> notices; // those up now, by key
    std::vector<std::string> posted;             // keys in the order posted
    std::vector<std::string> withdrawn;
    std::optional<std::string> notify_error;
    std::mutex main_mutex;
    std::condition_variable main_cv;
    bool queue_main = false; // set before the app's threads start
    std::vector<std::function<void()>> main_tasks;

private:
    // Takes the mutex itself, so callers must not hold it.
    std::expected<void, std::string> log(std::string op) {
        std::lock_guard g(mutex);
        window_ops.push_back(std::move(op));
        return {};
    }
};

struct RecordedRequest {
    std::string method;
    std::string url;
    // No value means that the caller passed none, which differs from an empty string. The same
    // holds for the body.
    std::optional<std::string> bearer;
    std::optional<std::string> body;
};

// A broker that holds matching requests: each waits at the gate until it is
// opened. Counts what arrived and how many waited at once.
class HeldCalls {
public:
    void open() {
        std::lock_guard g(mutex_);
        // The gate never closes again: requests that arrive later are still counted but pass
        // straight through.
        open_ = true;
        cv_.notify_all();
    }
    // Waits until `n` requests have arrived or the time passes.
    bool wait_arrivals(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock g(mutex_);
        // arrived_ never goes down, so requests that have already left the gate count towards n as
        // well.
        return cv_.wait_for(g, timeout, [&] { return arrived_ >= n; });
    }
    int arrived() {
        std::lock_guard g(mutex_);
        return arrived_;
    }
    int most_at_once() {
        std::lock_guard g(mutex_);
        return most_;
    }
    void pass() {
        std::unique_lock g(mutex_);
        ++arrived_;
        // Two requests held together raise most_ to 2. A third that comes after both have left
        // makes arrived_ 3 but waiting_ only 1, so most_ stays 2.
        most_ = std::max(most_, ++waiting_);
        // Tests waiting for arrivals and requests waiting for the opening share one condition
        // variable, so a single notify could wake the wrong one.
        cv_.notify_all();
        // There is no time limit: the request stays here until the test opens the gate or the
        // factory shuts down.
        cv_.wait(g, [&] { return open_; });
        --waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int arrived_ = 0;
    int waiting_ = 0;
    int most_ = 0;
};

// Answers broker calls from routes ("METHOD" + URL suffix) and records every request.
class FakeTransportFactory final : public TransportFactory {
public:
    using Answer = std::expected<http::Response, http::DesktopClientError>;

    // Holds the requests of a method and URL suffix (whose body contains
    // `body_part`, when given) until the returned gate opens.
    std::shared_ptr<HeldCalls> hold(std::string method, std::string url_suffix,
                                    std::string body_part = {}) {
        auto gate = std::make_shared<HeldCalls>();
        std::lock_guard g(state_->mutex);
        // The hold stays registered after its gate opens, so later matching requests still go
        // through the gate and are counted.
        state_->holds.push_back(
            {std::move(method), std::move(url_suffix), std::move(body_part), gate});
        return gate;
    }

    // Later routes win over earlier ones for the same method and suffix.
    void on(std::string method, std::string url_suffix, std::uint16_t status, std::string body) {
        std::lock_guard g(state_->mutex);
        state_->routes.push_back({std::move(method), std::move(url_suffix),
                                  http::Response{status, std::move(body)}, std::nullopt});
    }
    void fail(std::string method, std::string url_suffix, http::DesktopClientError error) {
        std::lock_guard g(state_->mutex);
        // Failures share the list with normal answers, so whichever was added last for a request
        // decides it.
        state_->routes.push_back(
            {std::move(method), std::move(url_suffix), std::nullopt, std::move(error)});
    }
    std::vector<RecordedRequest> requests() const {
        // Returns a copy, which a test can index while other threads go on adding requests.
        std::lock_guard g(state_->mutex);
        return state_->requests;
    }
    // Streams answer with `status` and `type`, then every piece `send_stream`
    // gives, until the receiver or the shut-down ends them. Without this a
    // stream fails at once, as a transport without streaming does.
    void offer_stream(std::uint16_t status, std::string type) {
        std::lock_guard g(state_->mutex);
        state_->stream_head = {status, std::move(type)};
    }
    void send_stream(std::string piece) {
        std::lock_guard g(state_->mutex);
        // Pieces sent before a stream opens are kept for it. Each piece goes to one stream only,
        // because delivery removes it.
        state_->stream_pieces.push_back(std::move(piece));
        state_->stream_cv.notify_all();
    }
    int streams_opened() const {
        std::lock_guard g(state_->mutex);
        return state_->streams_opened;
    }
    // All transports share the factory's state, so routes added later also reach transports made
    // earlier, and a transport may outlive the factory.
    std::unique_ptr<http::Transport> make() override { return std::make_unique<Transport>(state_); }
    // As the pool does: held calls go now and every call fails with the
    // shut-down failure.
    void shut_down() override {
        std::vector<std::shared_ptr<HeldCalls>> gates;
        {
            std::lock_guard g(state_->mutex);
            // Must be set before the gates open: a released request checks this flag next, and
            // would otherwise return its normal answer.
            state_->shut_down = true;
            for (const auto& h : state_->holds)
                gates.push_back(h.gate);
        }
        for (const auto& gate : gates)
            gate->open();
    }

private:
    struct Route {
        std::string method;
        std::string suffix;
        std::optional<http::Response> response;
        std::optional<http::DesktopClientError> error;
    };
    struct Hold {
        std::string method;
        std::string suffix;
        std::string body_part;
        std::shared_ptr<HeldCalls> gate;
    };
    struct State {
        mutable std::mutex mutex;
        std::vector<Route> routes;
        std::vector<Hold> holds;
        std::vector<RecordedRequest> requests;
        bool shut_down = false;
        std::optional<std::pair<std::uint16_t, std::string>> stream_head;
        std::deque<std::string> stream_pieces;
        std::condition_variable stream_cv;
        int streams_opened = 0;
    };
    class Transport final : public http::Transport {
    public:
        explicit Transport(std::shared_ptr<State> s) : state_(std::move(s)) {}
        // The request is recorded and its answer chosen before it waits at a gate. A test can
        // therefore see a held call in requests(), but a route added while the call is held does
        // not change its answer.
        Answer request(std::string_view method, std::string_view url,
                       std::optional<std::string_view> bearer,
                       std::optional<std::string_view> body) override {
            std::shared_ptr<HeldCalls> gate;
            // What a request gets when no route matches, so a forgotten route shows up as a 404.
            Answer answer = http::Response{404, "{\"error\":\"no route\"}"};
            {
                std::lock_guard g(state_->mutex);
                RecordedRequest r{std::string(method), std::string(url),
                                  bearer ? std::optional<std::string>(*bearer) : std::nullopt,
                                  body ? std::optional<std::string>(*body) : std::nullopt};
                state_->requests.push_back(r);
                for (const auto& h : state_->holds) {
                    // The loop does not stop at a match, so with several matching holds the last
                    // one added takes the request and the others do not count it.
                    if (h.method == method && url.ends_with(h.suffix) &&
                        (h.body_part.empty() ||
                         (body && body->find(h.body_part) != std::string_view::npos)))
                        gate = h.gate;
                }
                // Walks from the newest route to the oldest, which is what lets a test override a
                // route set up earlier.
                for (auto it = state_->routes.rbegin(); it != state_->routes.rend(); ++it) {
                    if (it->method != method || !url.ends_with(it->suffix))
                        continue;
                    if (it->error)
                        answer = std::unexpected(*it->error);
                    else
                        answer = *it->response;
                    break;
                }
            }
            if (gate)
                gate->pass(); // outside the lock: other calls go on meanwhile
            std::lock_guard g(state_->mutex);
            // Checked after the gate, so a shut-down during the wait replaces the answer already
            // chosen.
            if (state_->shut_down)
                return std::unexpected(
                    http::DesktopClientError::transport_failure(std::string(http::kShutDownText)));
            return answer;
        }

        std::expected<http::StreamEnd, http::DesktopClientError>
        stream(std::string_view, std::string_view, http::StreamReceiver& receiver) override {
            // Method and URL are ignored, so every stream shares one head and one queue of pieces.
            // Streams are not added to the recorded requests.
            std::unique_lock g(state_->mutex);
            if (!state_->stream_head || state_->shut_down)
                return std::unexpected(http::DesktopClientError::transport_failure("no stream"));
            ++state_->streams_opened;
            const auto head = *state_->stream_head;
            // The receiver is called without the lock throughout, so it can take its time or use
            // the factory while other calls go on.
            g.unlock();
            if (!receiver.head(head.first, head.second))
                return http::StreamEnd::Stopped;
            g.lock();
            while (true) {
                // The short limit matters: shut_down does not notify this condition variable and a
                // cancelled receiver cannot, so both are noticed by waking at least every 20 ms.
                state_->stream_cv.wait_for(g, std::chrono::milliseconds(20), [&] {
                    return !state_->stream_pieces.empty() || state_->shut_down;
                });
                // Comes before delivery, so pieces still queued at the shut-down are not handed
                // over.
                if (state_->shut_down)
                    return std::unexpected(http::DesktopClientError::transport_failure(
                        std::string(http::kShutDownText)));
                g.unlock();
                if (receiver.cancelled())
                    return http::StreamEnd::Stopped;
                g.lock();
                while (!state_->stream_pieces.empty()) {
                    auto piece = std::move(state_->stream_pieces.front());
                    // Removed before the lock is released, so two open streams cannot deliver the
                    // same piece. The lock is taken again before the queue is next looked at.
                    state_->stream_pieces.pop_front();
                    g.unlock();
                    if (!receiver.bytes(piece))
                        return http::StreamEnd::Stopped;
                    g.lock();
                }
            }
        }

    private:
        std::shared_ptr<State> state_;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ScriptedPresence final : public LocalPresence {
public:
    std::expected<Outcome, std::string> confirm(std::string_view prompt) override {
        std::unique_lock g(mutex);
        // Recorded and announced before the wait, so a test can wait on changed until the prompt
        // is open.
        prompts.emplace_back(prompt);
        changed.notify_all();
        // A prompt the user leaves open ends only with the shut-down.
        changed.wait(g, [&] { return !hold || shut; });
        // The shut-down wins over the scripted answer and is never reset, so later prompts fail at
        // once.
        if (shut)
            return std::unexpected(std::string("cancelled"));
        return answer;
    }
    void shut_down() override {
        std::lock_guard g(mutex);
        shut = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> prompts;
    // Can also be set to an error, to play a prompt that fails.
    std::expected<Outcome, std::string> answer = Outcome::Approved;
    // To let an open prompt finish with its answer, a test has to clear this under the mutex and
    // notify changed itself.
    bool hold = false;
    bool shut = false;
};

// One Application over the fakes. `call` runs a command and waits for its reply.
struct AppFixture {
    MemoryKeychain keychain;
    FakeShell shell;
    FakeTransportFactory transports;
    ScriptedPresence presence;
    // Declared after the fakes so that it is destroyed before them. The fakes hold mutexes and
    // cannot be copied, so the application works on these very objects and needs them until its
    // end.
    std::unique_ptr<Application> app =
        std::make_unique<Application>(Platform{keychain, shell, transports, presence});

    // Blocks without a time limit. A command that needs a held request, an open prompt or a queued
    // main task must be released from another thread, or be sent with app->dispatch instead.
    CommandResult call(std::string_view name, const nlohmann::json& args = nlohmann::json::object(),
                       std::string_view window = "main") {
        std::mutex m;
        std::condition_variable cv;
        std::optional<CommandResult> result;
        app->dispatch(name, args, window, [&](CommandResult r) {
            std::lock_guard g(m);
            result.emplace(std::move(r));
            // Notifying under the lock keeps call() from returning, and destroying cv, while the
            // notification is still under way.
            cv.notify_all();
        });
        // Locked only after dispatch, so a reply given on this same thread does not deadlock; the
        // wait then finds the result already there.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return result.has_value(); });
        return std::move(*result);
    }
};

} // namespace kestrovan::app::testing
