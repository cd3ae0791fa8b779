/*
 * Polls the broker's pending list on a worker thread and turns each answer into tray, notice,
 * toast and page updates on the main thread. `run` decides when to fetch, from the poll schedule
 * or the live stream's deadlines; `poll_once` fetches, picks the next delay and posts a `Result`;
 * `apply` merges that into `applied_`, which is used only by tasks on the main thread. `mutex_`
 * guards what the threads share, such as the poke flags and the failure count. `begin_account`
 * raises the generation, by which both threads recognise and drop answers of an earlier account.
 */
#include "pending_watcher.hpp"

#include "event_table.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/clock.hpp"
#include "kestrovan/diagnostics.hpp"
#include "kestrovan/endpoints.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/json_text.hpp"
#include "kestrovan/live_mode.hpp"
#include "kestrovan/records.hpp"
#include "kestrovan/text.hpp"
#include "live_stream.hpp"
#include "page_records.hpp"
#include "unicode_text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrovan::app {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::size_t kDetailMax = 400; // characters of a raw error behind "Details"
// An offset must move by more than this to be passed on: from 200 to 1200 nothing is sent, from
// 200 to 1201 it is.
constexpr std::int64_t kOffsetResendMs = 1000;

// Counts characters, not bytes, so a multi-byte character is never split. A cut text ends up one
// character longer than `max`, because the ellipsis is added after it.
std::string cap(std::string_view text, std::size_t max) {
    if (unicode::scalar_count(text) <= max) {
        return std::string(text);
    }
    std::string out(unicode::scalar_prefix(text, max));
    out += kEllipsis;
    return out;
}

// Two decimal digits or more at `s[pos..pos+n)`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    // A text that is too short gives nullopt, so callers may ask for any position before they have
    // checked the length.
    if (pos + n > s.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

const char* state_word(WatchState state) {
    switch (state) {
    case WatchState::SignedOut:
        return "signed-out";
    case WatchState::Online:
        return "online";
    case WatchState::Offline:
        return "offline";
    case WatchState::Revoked:
        return "revoked";
    case WatchState::Error:
        return "error";
    }
    return "error";
}

// A non-object, a missing key and a value of another type all give nullopt, so callers need no
// checks of their own on JSON whose shape is not certain.
std::optional<std::string> string_member(const nlohmann::ordered_json& j, std::string_view key) {
    if (!j.is_object()) {
        return std::nullopt;
    }
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// What the tray's tooltip says instead of the count in `status`: short, as
// the banner in the window says the rest.
std::string tray_trouble(const WatchStatus& status, std::string_view origin) {
    switch (status.state) {
    case WatchState::Offline:
        return "can't reach " + origin_host(origin);
    case WatchState::Revoked:
        return "session revoked or expired";
    case WatchState::Error:
        return "the keychain could not be read";
    case WatchState::SignedOut:
    case WatchState::Online:
        break;
    }
    return {};
}

} // namespace

// Keeps two failures apart: a keychain that cannot be read is `Store`, which is shown as an error
// and retried, while a readable keychain without a token is `NoSession`, which `failure_status`
// turns into the signed-out state.
std::expected<SecretText, PendingFetchError> load_poll_token(SecureStore& store) {
    using Kind = PendingFetchError::Kind;
    auto loaded = store.load_device_token();
    if (!loaded) {
        return std::unexpected(PendingFetchError{Kind::Store, std::move(loaded.error()), {}});
    }
    if (!*loaded) {
        return std::unexpected(
            PendingFetchError{Kind::NoSession, "no device token in keychain; enroll first", {}});
    }
    return std::move(**loaded);
}

std::expected<records::PendingList, PendingFetchError>
fetch_pending_list(const SecretText& token, TransportFactory& transports, std::string_view origin) {
    http::DesktopClient client(origin, transports.make());
    auto list = client.get_json<records::PendingList>(endpoints::kAppPending, token.str());
    if (!list) {
        return std::unexpected(PendingFetchError{PendingFetchError::Kind::Broker,
                                                 list.error().to_string(), list.error()});
    }
    return std::move(*list);
}

std::expected<records::PendingList, PendingFetchError>
fetch_pending_list(SecureStore& store, TransportFactory& transports, std::string_view origin) {
    auto token = load_poll_token(store);
    if (!token) {
        return std::unexpected(std::move(token.error()));
    }
    return fetch_pending_list(*token, transports, origin);
}

// All four keys are written each time; an empty text or an absent retry time becomes null rather
// than a missing key.
nlohmann::ordered_json WatchStatus::to_json() const {
    nlohmann::ordered_json j;
    j["state"] = state_word(state);
    j["message"] = message.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(message);
    j["detail"] = detail.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(detail);
    j["retryInSeconds"] =
        retry_seconds ? nlohmann::ordered_json(*retry_seconds) : nlohmann::ordered_json();
    return j;
}

// The cuts depend on their order: the scheme goes first, as its slashes would otherwise end the
// host, and the path goes before the search for an at sign, as one in the path would otherwise cut
// the host away. A port stays in the result.
std::string origin_host(std::string_view origin) {
    std::string_view rest = text::trim(origin);
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
    }
    if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos) {
        rest = rest.substr(0, end);
    }
    // Credentials in an authority are nobody's business in a banner.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    return rest.empty() ? std::string("the broker") : std::string(rest);
}

// `failures` includes the failure just seen: 1 gives 2.5 s, 3 gives 10 s, and 5 or more stay at 30
// s. Zero is treated like 1.
std::chrono::milliseconds backoff_step(unsigned failures) {
    static constexpr std::array<std::chrono::milliseconds, 5> kSteps = {
        std::chrono::milliseconds(2500), std::chrono::seconds(5), std::chrono::seconds(10),
        std::chrono::seconds(20), std::chrono::seconds(30)};
    const unsigned index = failures == 0 ? 0 : std::min<unsigned>(failures - 1, kSteps.size() - 1);
    return kSteps[index];
}

std::chrono::milliseconds next_poll_delay(WatchState state, bool has_items, unsigned failures,
                                          double jitter) {
    switch (state) {
    case WatchState::SignedOut:
        // Stands for no scheduled poll at all. `run` maps it to the largest time point instead of
        // adding it to the current time, which would overflow.
        return std::chrono::milliseconds::max();
    case WatchState::Online:
        return has_items ? kPollBusy : kPollIdle;
    case WatchState::Revoked:
        return kPollRevoked;
    case WatchState::Offline:
    case WatchState::Error:
        break;
    }
    // This must come before the clamp, which would let a NaN through to the rounding below.
    if (!std::isfinite(jitter)) {
        jitter = 0;
    }
    jitter = std::clamp(jitter, -1.0, 1.0);
    const auto step = backoff_step(failures);
    // The full jitter range moves the step by a tenth either way, so 2500 ms becomes 2250 to 2750
    // ms; a jitter of 0.5 turns 10 s into 10500 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        std::llround(static_cast<double>(step.count()) * (1.0 + jitter / 10))));
}

WatchStatus failure_status(const PendingFetchError& error, std::string_view origin,
                           unsigned failures) {
    using Kind = http::DesktopClientError::Kind;
    WatchStatus s;
    s.detail = cap(error.text, kDetailMax);
    // The banner names the plain step. The real wait, which `next_poll_delay` derives from the
    // same failure count, can differ from it by up to a tenth.
    const auto step = backoff_step(failures);
    const double seconds = static_cast<double>(step.count()) / 1000;
    // Whole seconds, or one decimal for the first step (2.5 s).
    std::string amount = std::to_string(step.count() / 1000);
    if (step.count() % 1000 != 0) {
        amount += "." + std::to_string(step.count() % 1000 / 100);
    }
    const std::string retry = " Retrying in " + amount + " s.";
    switch (error.kind) {
    case PendingFetchError::Kind::NoSession:
        // Signed out carries no message, detail or retry time, in line with `next_poll_delay`,
        // which schedules nothing for this state.
        s.state = WatchState::SignedOut;
        s.detail.clear();
        return s;
    case PendingFetchError::Kind::Store:
        s.state = WatchState::Error;
        s.message = "The keychain could not be read." + retry;
        s.retry_seconds = seconds;
        return s;
    case PendingFetchError::Kind::Broker:
        break;
    }
    const std::string host = origin_host(origin);
    // `Store` and `NoSession` have returned above, so this is a `Broker` error. Whoever builds one
    // must fill in `broker`, as it is dereferenced here.
    const auto& broker = *error.broker;
    switch (broker.kind()) {
    case Kind::Unauthorized:
    case Kind::LoginEnrollmentRequired:
        // No retry time is announced for this state, although polling goes on at `kPollRevoked`.
        s.state = WatchState::Revoked;
        s.message = "This computer's session was revoked or has expired.";
        return s;
    case Kind::TransportFailure:
        s.state = WatchState::Offline;
        s.message = "Can't reach " + host + "." + retry;
        break;
    case Kind::Http:
        s.state = WatchState::Offline;
        s.message = host + " answered with an error (HTTP " + std::to_string(broker.status()) +
                    ")." + retry;
        break;
    case Kind::Decode:
        s.state = WatchState::Offline;
        s.message = host + " sent an answer this app cannot read." + retry;
        break;
    }
    s.retry_seconds = seconds;
    return s;
}

std::optional<std::int64_t> server_offset_ms(std::string_view t, clock::TimePoint local) {
    // YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z.
    auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2), h = digits(t, 11, 2),
         mi = digits(t, 14, 2), s = digits(t, 17, 2);
    // The order of the tests matters: the digit checks prove 19 characters and the size check a
    // twentieth, so the separators and `t[19]` below can be indexed.
    if (!y || !mo || !d || !h || !mi || !s || t.size() < 20 || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (t[pos] == '.') {
        ++pos;
        int places = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            // Only three places count and further digits are dropped: ".1234567" gives 123. The
            // loop further down pads a short fraction, so ".5" becomes 500.
            if (places < 3) {
                millis = millis * 10 + (t[pos] - '0');
            }
            ++places;
            ++pos;
        }
        if (places == 0) {
            return std::nullopt;
        }
        for (; places < 3; ++places) {
            millis *= 10;
        }
    }
    // The Z must be the last character; a numeric zone such as "+02:00" or trailing text is
    // refused.
    if (pos + 1 != t.size() || (t[pos] != 'Z' && t[pos] != 'z')) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(*mo),
                                           std::chrono::day(*d)};
    // Second 60 is let through for leap seconds, and the sum below rolls it into the next minute.
    // `date.ok()` refuses days such as 30 February.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const auto server =
        sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + milliseconds(millis);
    // Positive when the server is ahead: 12:00:05.000 there against 12:00:03.500 here gives 1500.
    return duration_cast<milliseconds>(server - time_point_cast<milliseconds>(local)).count();
}

std::string short_request_id(std::string_view id) {
    if (unicode::scalar_count(id) <= 14) {
        return std::string(id);
    }
    return std::string(unicode::scalar_prefix(id, 14)) + std::string(kEllipsis);
}

namespace {

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) {
        ++i;
    }
    return i;
}

// The index of the quote that closes the string opening at `t[open]`, or npos.
std::size_t string_end(std::string_view t, std::size_t open) {
    for (std::size_t i = open + 1; i < t.size(); ++i) {
        // Skipping the character after a backslash keeps an escaped quote from ending the string,
        // and takes an escaped backslash as a pair, so a quote right after that pair does end it.
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

} // namespace

// Finds one member's value by scanning, without building a JSON value. The span is half-open and
// includes a string's quotes: for key k in {"a":1,"k":"x"} it is 11 to 14. The key is compared as
// written, with no escapes decoded, and the first match wins.
std::optional<JsonSpan> top_level_scalar(std::string_view t, std::string_view key) {
    std::size_t i = skip_space(t, 0);
    if (i >= t.size() || t[i] != '{') {
        return std::nullopt;
    }
    ++i;
    int depth = 1;
    bool at_key = true;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"') {
            const std::size_t end = string_end(t, i);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            // Value strings and everything nested are jumped over whole, so braces and commas
            // inside them cannot upset `depth` or `at_key`.
            if (depth != 1 || !at_key) {
                i = end + 1;
                continue;
            }
            const bool match = t.substr(i + 1, end - i - 1) == key;
            i = skip_space(t, end + 1);
            if (i >= t.size() || t[i] != ':') {
                return std::nullopt;
            }
            i = skip_space(t, i + 1);
            // From here to the next comma at depth 1, strings are values. The value of a key that
            // does not match is left to the main loop, which steps over it.
            at_key = false;
            if (!match || i >= t.size()) {
                continue;
            }
            if (t[i] == '"') {
                const std::size_t close = string_end(t, i);
                if (close == std::string_view::npos) {
                    return std::nullopt;
                }
                return JsonSpan{i, close + 1};
            }
            if (t[i] == '{' || t[i] == '[') {
                return std::nullopt; // not a scalar
            }
            // A number, true, false or null runs up to a comma, a closing brace or white space;
            // its content is not checked.
            std::size_t j = i;
            while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ' ' && t[j] != '\t' &&
                   t[j] != '\n' && t[j] != '\r') {
                ++j;
            }
            return JsonSpan{i, j};
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return std::nullopt;
            }
        } else if (c == ',' && depth == 1) {
            at_key = true;
        }
        ++i;
    }
    return std::nullopt;
}

// What the main thread has taken in, and what it shows.
struct PendingWatcher::Applied {
    // `apply` drops a result whose generation is lower than this one.
    std::uint64_t generation = 0;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    // The request ids of the last answer; none: the next answer only records.
    std::optional<std::set<std::string>> known;
    WatchStatus status;
    // The offset last accepted, not the last measured, so a slow drift adds up until it passes
    // `kOffsetResendMs`.
    std::optional<std::int64_t> offset_sent;
    // False until the first update has gone out; that one is sent even if nothing differs from the
    // defaults.
    bool sent_once = false;
    // Requests that came while the toast showed another, oldest first.
    std::deque<std::string> waiting;
    std::size_t extra_shown = 0; // the "more waiting" count the toast was given
    // The request of the toast while it shows one of this list (raised here,
    // or shown again from a notice). A toast the page raised by command for a
    // request the list never held is not the watcher's to move or empty.
    std::optional<std::string> toast_listed;
    // What the toast payload carries besides the request, from the last poll.
    std::string origin;
    nlohmann::ordered_json meta;
};

PendingWatcher::PendingWatcher(Parts parts, clock::Clock wall)
    : parts_(parts), wall_(std::move(wall)),
      live_(std::make_unique<LiveStream>(parts.transports,
                                         [this] {
                                             // Set under the mutex so that the wait in `run`
                                             // cannot miss it. Unlike `poked_`, this flag alone
                                             // forces no fetch; it makes `run` ask the stream
                                             // again what is due.
                                             std::lock_guard guard(mutex_);
                                             live_poked_ = true;
                                             wake_.notify_all();
                                         })),
      applied_(std::make_unique<Applied>()) {}

PendingWatcher::~PendingWatcher() {
    shut_down();
}

void PendingWatcher::shut_down() {
    // Cleared before anything else: tasks already queued for the main thread hold their own copy
    // of `alive_`, see false and return without touching the watcher. It is not set again, so
    // `start` does nothing afterwards.
    alive_->store(false);
    live_->restart(std::chrono::steady_clock::now());
    // After the join the thread is no longer joinable, so the destructor can follow an explicit
    // shutdown. `mutex_` must not be held here, as the worker needs it to leave its wait.
    if (thread_.joinable()) {
        thread_.request_stop();
        wake_.notify_all();
        thread_.join();
    }
}

void PendingWatcher::start() {
    if (thread_.joinable() || !alive_->load()) {
        return;
    }
    {
        std::lock_guard guard(mutex_);
        // Makes the first round of `run` fetch at once.
        poked_ = true;
    }
    try {
        thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

void PendingWatcher::poll_now(bool answer_page) {
    std::lock_guard guard(mutex_);
    poked_ = true;
    // Kept once set: a later plain poke must not cancel an earlier request for an answer. Pokes
    // that arrive before the worker wakes merge into one fetch.
    answer_page_ = answer_page_ || answer_page;
    wake_.notify_all();
}

void PendingWatcher::reset_backoff() {
    // Done before `mutex_` is taken, because the callback given to the stream locks that mutex
    // too.
    live_->restart(std::chrono::steady_clock::now());
    std::lock_guard guard(mutex_);
    failures_ = 0;
    poked_ = true;
    wake_.notify_all();
}

void PendingWatcher::restart() {
    // Online stands until the first poll says otherwise, so the tray shows no trouble during the
    // change of account.
    begin_account(WatchState::Online, true);
}

void PendingWatcher::stop() {
    begin_account(WatchState::SignedOut, false);
}

void PendingWatcher::begin_account(WatchState state, bool poll) {
    std::uint64_t generation = 0;
    // The stream of the account that goes ends; the next one is tried once
    // a poll of the new account is answered.
    live_->restart(std::chrono::steady_clock::now());
    {
        std::lock_guard guard(mutex_);
        // A fetch under way still carries the old number, so `poll_once` throws its answer away
        // when it compares the two.
        generation = ++generation_;
        online_ = false;
        failures_ = 0;
        has_items_ = false;
        lost_verdicts_.clear();
        if (poll) {
            poked_ = true;
            wake_.notify_all();
        }
    }
    Result clear;
    clear.generation = generation;
    // Sent as a result because `applied_` belongs to the main thread. Once it is applied, results
    // with a lower generation are ignored there as well.
    clear.clear = true;
    clear.status.state = state;
    post(std::move(clear));
}

void PendingWatcher::set_method_probe(
    std::function<std::string(const nlohmann::ordered_json& item)> method) {
    std::lock_guard guard(mutex_);
    method_probe_ = std::move(method);
}

void PendingWatcher::set_items_observer(
    std::function<void(const nlohmann::ordered_json& items)> observer) {
    // Read only by main-thread code and therefore not guarded by the mutex; it has to be set on
    // that thread too.
    items_observer_ = std::move(observer);
}

void PendingWatcher::set_locked_probe(std::function<bool()> locked) {
    std::lock_guard guard(mutex_);
    locked_ = std::move(locked);
}

void PendingWatcher::verdict_finished(std::string_view request_id, std::string_view decision,
                                      const std::expected<void, std::string>& outcome) {
    {
        std::lock_guard guard(mutex_);
        // A transport failure after the body left (the time limit, or a
        // connection closed before the answer) may still have been recorded.
        if (!outcome && (outcome.error().find("may have arrived") != std::string::npos ||
                         outcome.error().find("timed out") != std::string::npos)) {
            // The cases are told apart by the wording of the error, so the two phrases must stay
            // in step with the texts that reach here. The entry waits until `apply` sees an answer
            // without the request.
            lost_verdicts_.insert_or_assign(std::string(request_id), std::string(decision));
        }
    }
    // Asks for an answer to the page even if the list turns out unchanged.
    poll_now(true);
}

void PendingWatcher::toast_done(std::string_view request_id) {
    parts_.notices.decided(request_id);
    poll_now();
}

void PendingWatcher::toast_closed() {
    // The next request waiting behind the closed one gets its turn.
    parts_.shell.run_on_main([this, alive = alive_] {
        if (!alive->load()) {
            return;
        }
        std::set<std::string> ids;
        for (const auto& item : applied_->items) {
            if (auto id = string_member(item, "request_id")) {
                ids.insert(*id);
            }
        }
        // With no fresh items nothing is announced; this only prunes the queue and lets the toast
        // move on.
        apply_toast({}, ids);
    });
}

WatchStatus PendingWatcher::status() {
    std::lock_guard guard(mutex_);
    return last_status_;
}

void PendingWatcher::run(const std::stop_token& stop) {
    using Steady = std::chrono::steady_clock;
    auto next = Steady::now();
    while (true) {
        bool poked = false;
        bool online = false;
        {
            std::unique_lock lock(mutex_);
            // The poll schedule holds while polling, and whenever the last
            // fetch failed (a stream can outlive a broken list); the stream's
            // deadlines count while it may be tried or is under way.
            const bool scheduled = !online_ || live_->mode() == live::Mode::Polling;
            // While the stream does the work the schedule is suspended, and only a poke, a stop or
            // one of the stream's own deadlines ends the wait.
            auto wake = scheduled ? next : Steady::time_point::max();
            if (online_ || live_->trying()) {
                wake = std::min(wake, live_->next_wake());
            }
            wake_.wait_until(lock, stop, wake, [this] { return poked_ || live_poked_; });
            if (stop.stop_requested()) {
                return;
            }
            // Consumed under the lock and before the fetch, so a poke that arrives during the
            // fetch leads to another round.
            poked = std::exchange(poked_, false);
            live_poked_ = false;
            online = online_;
        }
        auto now = Steady::now();
        const live::Due due = live_->due(now);
        // Connecting fails here when the origin or the token cannot be had. Going offline puts
        // later rounds back on the poll schedule, and that poll reports the reason.
        if (due.connect && online && !connect_stream(now)) {
            std::lock_guard guard(mutex_);
            online_ = false;
        }
        const bool scheduled = !online || live_->mode() == live::Mode::Polling;
        if (poked || due.fetch || (scheduled && now >= next)) {
            const auto delay = poll_once();
            // Read again so that the delay runs from the end of the fetch, however long it took.
            now = Steady::now();
            live_->fetched(now);
            next =
                delay == std::chrono::milliseconds::max() ? Steady::time_point::max() : now + delay;
        }
    }
}

bool PendingWatcher::connect_stream(std::chrono::steady_clock::time_point now) {
    auto origin = parts_.store.load_origin();
    if (!origin || !*origin) {
        return false;
    }
    auto token = load_poll_token(parts_.store);
    if (!token) {
        return false;
    }
    live_->connect(now, **origin, std::move(*token));
    return true;
}

std::expected<PendingWatcher::Answer, PendingFetchError>
PendingWatcher::fetch_answer(std::string_view origin, std::uint64_t generation) {
    // Used by the worker thread alone, so it needs no lock. Each failure below clears it, which
    // forces a full decode of the next answer.
    auto& last = last_answer_;
    auto token = load_poll_token(parts_.store);
    if (!token) {
        last.reset();
        return std::unexpected(std::move(token.error()));
    }
    http::DesktopClient client(origin, parts_.transports.make());
    auto body = client.get_raw(endpoints::kAppPending, token->str());
    if (!body) {
        last.reset();
        return std::unexpected(PendingFetchError{PendingFetchError::Kind::Broker,
                                                 body.error().to_string(), body.error()});
    }
    // While requests wait the broker answers every 2.5 s, nearly always with
    // the same list and only a new `server_time`: an answer equal to the last
    // one outside that member is not decoded again.
    const auto time = top_level_scalar(*body, "server_time");
    // Compares the bytes before and after the `server_time` value, so two bodies that differ only
    // in that value are equal even if its length changed. Generation and origin must match too,
    // because the main thread has emptied its list for a new account.
    const auto rest_equal = [&] {
        if (!last || last->generation != generation || last->origin != origin) {
            return false;
        }
        const std::string_view now(*body), then(last->body);
        if (!time || !last->time) {
            return now == then;
        }
        return now.substr(0, time->begin) == then.substr(0, last->time->begin) &&
               now.substr(time->end) == then.substr(last->time->end);
    };
    if (rest_equal()) {
        const std::string_view value =
            time ? std::string_view(*body).substr(time->begin, time->end - time->begin)
                 : std::string_view();
        // A plain string or null, as a decoded answer has it; anything else
        // is decoded in full, which says what is wrong with it.
        if (!time) {
            // `items` stays unset, which `poll_once` reads as the same list as before.
            Answer same;
            same.server_time = last->server_time;
            return same;
        }
        if (value == "null") {
            // The list is unchanged and there is no time, so the known clock offset stands.
            return Answer{};
        }
        // Without a backslash the bytes between the quotes are already the text, so nothing needs
        // decoding.
        if (value.size() >= 2 && value.front() == '"' &&
            value.find('\\') == std::string_view::npos) {
            Answer same;
            // `value` points into the body, so the text has to be copied out before the body is
            // moved in the next line.
            same.server_time = std::string(value.substr(1, value.size() - 2));
            last->body = std::move(*body);
            // The span holds positions in the stored body, so the two are replaced together.
            last->time = time;
            return same;
        }
    }
    auto list = http::decode_body<records::PendingList>(*body);
    if (!list) {
        last.reset();
        return std::unexpected(PendingFetchError{PendingFetchError::Kind::Broker,
                                                 list.error().to_string(), list.error()});
    }
    Answer answer;
    answer.items = list->to_json()["items"];
    answer.server_time = list->server_time;
    last = LastAnswer{generation, std::string(origin), std::move(*body), time, list->server_time};
    return answer;
}

std::chrono::milliseconds PendingWatcher::poll_once() {
    std::uint64_t generation = 0;
    bool answer_page = false;
    {
        std::lock_guard guard(mutex_);
        generation = generation_;
        answer_page = std::exchange(answer_page_, false);
    }
    Result result;
    result.generation = generation;
    result.answer_page = answer_page;

    std::string origin;
    std::optional<PendingFetchError> failed;
    auto stored = parts_.store.load_origin();
    if (!stored) {
        failed = PendingFetchError{PendingFetchError::Kind::Store, stored.error(), {}};
    } else if (!*stored) {
        failed = PendingFetchError{PendingFetchError::Kind::NoSession, {}, {}};
    } else {
        origin = **stored;
        const auto before = wall_();
        auto answer = fetch_answer(origin, generation);
        const auto after = wall_();
        if (!answer) {
            failed = std::move(answer.error());
        } else {
            result.ok = true;
            result.same_items = !answer->items;
            if (answer->items) {
                result.items = std::move(*answer->items);
            }
            if (answer->server_time) {
                // The server's time is compared with the middle of the request: sent at 10.000 s
                // and answered at 10.400 s, a server time of 10.700 s is measured against 10.200 s
                // and gives 500 ms.
                result.offset_ms =
                    server_offset_ms(*answer->server_time, before + (after - before) / 2);
            }
            result.status.state = WatchState::Online;
            // Missing or unreadable device data does not fail the poll; `toast_payload` then fills
            // those members with empty texts.
            if (auto meta = parts_.store.load_device_meta_json(); meta && *meta) {
                if (auto parsed = json_text::parse(**meta); parsed && parsed->is_object()) {
                    result.meta = nlohmann::ordered_json(*parsed);
                }
            }
        }
    }

    if (failed) {
        // The main thread empties its list for some failures: the next
        // answer is decoded and compared in full.
        last_answer_.reset();
    }
    std::chrono::milliseconds delay{};
    {
        std::lock_guard guard(mutex_);
        if (generation != generation_) {
            // The account changed meanwhile: this answer is not the new one's.
            poked_ = true;
            // Nothing is posted, and the values `begin_account` has just reset stay untouched. The
            // zero delay and the poke make `run` fetch for the new account at once.
            return std::chrono::milliseconds(0);
        }
        online_ = result.ok;
        if (result.ok) {
            failures_ = 0;
            // An answer equal to the last carries no list: the last one's stands.
            if (!result.same_items)
                has_items_ = !result.items.empty();
        } else {
            // Counted before the banner and the delay are worked out, so the first failure gives
            // 2.5 s in both.
            ++failures_;
            result.status = failure_status(*failed, origin, failures_);
            if (result.status.state == WatchState::SignedOut ||
                result.status.state == WatchState::Revoked) {
                // Matches `apply`, which empties the list for these two states and keeps it for
                // the other failures.
                has_items_ = false;
            }
        }
        // A cheap pseudo-random step whose product wraps modulo 2^64. The next line takes the top
        // 53 bits as a fraction from 0 up to 1 and stretches it to -1 up to 1: 0.75 becomes 0.5.
        jitter_seed_ = jitter_seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        const double jitter = static_cast<double>(jitter_seed_ >> 11) / 9007199254740992.0 * 2 - 1;
        delay = next_poll_delay(result.status.state, has_items_, failures_, jitter);
    }
    result.origin = std::move(origin);
    post(std::move(result));
    return delay;
}

void PendingWatcher::post(Result result) {
    parts_.shell.run_on_main([this, alive = alive_, result = std::move(result)]() mutable {
        if (alive->load()) {
            apply(std::move(result));
        }
    });
}

// Asks the toast what it holds, which may be a request raised by command that the list never had.
// Nullopt means it holds no item with a text id.
std::optional<std::string> PendingWatcher::toast_request() {
    if (auto held = parts_.toast.get(); held && held->is_object() && held->contains("item")) {
        return string_member(held->at("item"), "request_id");
    }
    return std::nullopt;
}

void PendingWatcher::empty_everything() {
    auto& a = *applied_;
    a.items = nlohmann::ordered_json::array();
    a.waiting.clear();
    a.extra_shown = 0;
    parts_.tray.set_pending_items(a.items);
    parts_.tray.set_pending_count(0);
    parts_.notices.queue_changed(a.items);
    if (items_observer_) {
        items_observer_(a.items);
    }
    // The first test is needed: with nothing listed and nothing shown, two empty optionals would
    // compare equal. A toast raised by command stays, and the comparison must come before the
    // reset below.
    if (a.toast_listed && toast_request() == a.toast_listed) {
        parts_.toast.hide();
    }
    a.toast_listed.reset();
}

nlohmann::ordered_json PendingWatcher::toast_payload(const nlohmann::ordered_json& item,
                                                     std::size_t extra_count) {
    const auto& a = *applied_;
    std::function<std::string(const nlohmann::ordered_json&)> probe;
    {
        std::lock_guard guard(mutex_);
        // Copied under the lock and called outside it, so a slow probe does not hold up the worker
        // and one that calls back into the watcher does not deadlock. `apply_toast` treats
        // `locked_` the same way.
        probe = method_probe_;
    }
    std::string method = probe ? probe(item) : "confirm";
    return ToastPayload{item,
                        extra_count,
                        a.origin,
                        string_member(a.meta, "device_id").value_or(""),
                        string_member(a.meta, "profile_id").value_or(""),
                        string_member(a.meta, "host_instance").value_or(""),
                        std::move(method),
                        parts_.tray.quiet_after_approve(),
                        a.offset_sent.value_or(0)}
        .to_json();
}

// Settles what the toast shows after a list was taken in: it keeps a request that is still queued,
// leaves one raised by command alone, and otherwise moves to the oldest waiting request or hides.
// `fresh` points into `applied_->items`, so that list must not change before this returns.
void PendingWatcher::apply_toast(const std::vector<const nlohmann::ordered_json*>& fresh,
                                 const std::set<std::string>& ids) {
    auto& a = *applied_;
    auto find = [&](const std::string& id) -> const nlohmann::ordered_json* {
        for (const auto& item : a.items) {
            if (string_member(item, "request_id") == id) {
                return &item;
            }
        }
        return nullptr;
    };
    // Only requests still queued wait.
    std::erase_if(a.waiting, [&](const std::string& id) { return !ids.contains(id); });
    for (const auto* item : fresh) {
        auto id = string_member(*item, "request_id").value_or("");
        if (std::ranges::find(a.waiting, id) == a.waiting.end()) {
            a.waiting.push_back(std::move(id));
        }
    }
    // One notification speaks for the whole batch: three fresh items name the first and count two
    // more.
    if (!fresh.empty()) {
        // The notification comes whatever the toast does: the desk may be
        // locked, or the toast busy with an older request.
        parts_.notices.request_raised(toast_payload(*fresh.front(), fresh.size() - 1));
    }

    std::optional<std::string> shown = toast_request();
    std::function<bool()> locked;
    {
        std::lock_guard guard(mutex_);
        locked = locked_;
    }
    if (shown) {
        if (const auto* item = find(*shown)) {
            // The toast keeps its request; only the count of those behind it changes.
            a.toast_listed = *shown;
            // The toast may be showing a request that was still waiting, for instance from a
            // notice; it must not be counted as waiting behind itself.
            std::erase(a.waiting, *shown);
            // Shown again only when the number differs: with A on the toast and B newly queued,
            // the count goes from 0 to 1.
            if (a.waiting.size() != a.extra_shown) {
                a.extra_shown = a.waiting.size();
                (void)parts_.toast.show(toast_payload(*item, a.extra_shown));
            }
            return;
        }
        if (shown != a.toast_listed) {
            // Raised by command for a request this list never held: it stays
            // until the user closes it, and new requests wait behind it.
            return;
        }
        // Its request left the queue: the toast moves on or goes.
        shown.reset();
        a.toast_listed.reset();
        if (a.waiting.empty() || (locked && locked())) {
            a.extra_shown = 0;
            parts_.toast.hide();
            return;
        }
    }
    // While locked, the queue keeps its entries, so a later answer, even an unchanged one, can
    // raise the toast after unlocking. Without a probe the session counts as unlocked.
    if (a.waiting.empty() || (locked && locked())) {
        return;
    }
    const std::string next = a.waiting.front();
    a.waiting.pop_front();
    // Counted after the removal, so A, B and C waiting show A with two more.
    a.extra_shown = a.waiting.size();
    if (const auto* item = find(next)) {
        if (auto raised = parts_.toast.show(toast_payload(*item, a.extra_shown)); !raised) {
            diagnose("approval toast failed: ", raised.error());
        } else {
            // Recorded only after a successful show; this is what later lets the watcher move or
            // hide this toast.
            a.toast_listed = next;
        }
    }
}

void PendingWatcher::apply(Result r) {
    auto& a = *applied_;
    if (r.generation < a.generation) {
        return; // an answer of an account left since
    }
    bool list_changed = false;
    if (r.generation != a.generation || r.clear) {
        a.generation = r.generation;
        // With no known ids the next answer is only recorded, and none of its requests counts as
        // fresh.
        a.known.reset();
        if (r.clear) {
            list_changed = !a.items.empty();
            empty_everything();
        }
        // Requests already queued for the new account raise nothing.
        parts_.notices.forget_queue();
    }
    // Before the toast is raised: its payload carries the offset.
    bool offset_changed = false;
    if (r.offset_ms &&
        (!a.offset_sent || std::llabs(*r.offset_ms - *a.offset_sent) > kOffsetResendMs)) {
        a.offset_sent = r.offset_ms;
        offset_changed = true;
    }
    std::vector<std::string> settled;
    if (r.ok) {
        a.origin = r.origin;
        a.meta = std::move(r.meta);
        // The same list as the last answer: only the toast may move on (the
        // session was unlocked, or its request was closed).
        const auto& items = r.same_items ? a.items : r.items;
        // Gathered before the list is moved below, as `items` may refer to the very value that is
        // moved from.
        std::set<std::string> ids;
        for (const auto& item : items) {
            if (auto id = string_member(item, "request_id")) {
                ids.insert(*id);
            }
        }
        std::vector<const nlohmann::ordered_json*> fresh;
        if (!r.same_items && r.items != a.items) {
            a.items = std::move(r.items);
            list_changed = true;
            parts_.tray.set_pending_items(a.items);
            // The tray lists a few; its count is the whole queue's.
            parts_.tray.set_pending_count(static_cast<std::uint32_t>(a.items.size()));
            parts_.notices.queue_changed(a.items);
            if (items_observer_) {
                items_observer_(a.items);
            }
        }
        // With a and b known, an answer of a, b and c makes only c fresh.
        if (a.known) {
            for (const auto& item : a.items) {
                auto id = string_member(item, "request_id");
                if (id && !a.known->contains(*id)) {
                    fresh.push_back(&item);
                }
            }
        }
        // Replaced, not merged: a request that leaves the list and comes back later counts as
        // fresh again.
        a.known = std::move(ids);
        apply_toast(fresh, *a.known);
        // Taken only now because `apply_toast` locks the same mutex itself.
        std::lock_guard guard(mutex_);
        for (auto it = lost_verdicts_.begin(); it != lost_verdicts_.end();) {
            // A verdict is kept while its request is still listed. Once the request is gone the
            // page is told, and the entry is erased so that it is told once.
            if (a.known->contains(it->first)) {
                ++it;
                continue;
            }
            const char* what =
                it->second == "denied" || it->second == "deny" ? "denial" : "approval";
            settled.push_back(std::string("The ") + what + " of " + short_request_id(it->first) +
                              " may have been recorded: the request is no longer pending.");
            it = lost_verdicts_.erase(it);
        }
    } else if (r.status.state == WatchState::Revoked || r.status.state == WatchState::SignedOut) {
        // Nothing of a refused or ended session stays actionable.
        list_changed = list_changed || !a.items.empty();
        // Offline and Error do not come here, so their last list stays on show. The toast is
        // checked as well, since it can still be marked as listed when the list is empty.
        if (!a.items.empty() || a.toast_listed) {
            empty_everything();
        }
        a.known.reset();
        parts_.notices.forget_queue();
    }

    // Has to be worked out before the old status is overwritten in the next line.
    const bool status_changed = !a.status.same_banner(r.status);
    a.status = r.status;
    if (status_changed) {
        parts_.tray.set_trouble(tray_trouble(a.status, r.origin));
    }
    {
        std::lock_guard guard(mutex_);
        // A copy under the lock for `status()`, so that callers need not touch the main thread's
        // own state.
        last_status_ = a.status;
    }
    // Only a first result, a poll that must answer the page, or a change in the list, banner,
    // offset or settled texts gets past this point.
    if (a.sent_once && !r.answer_page && !list_changed && !status_changed && !offset_changed &&
        settled.empty()) {
        return; // nothing for the page: its process stays asleep
    }
    a.sent_once = true;
    // Carries the full current state rather than a difference, so the page can replace what it had
    // even if only the offset moved.
    const PendingChanged changed{a.items, a.status.to_json(), a.offset_sent.value_or(0), settled};
    (void)parts_.shell.emit_to("main", event::kPendingChanged.name, changed.to_json());
}

} // namespace kestrovan::app
