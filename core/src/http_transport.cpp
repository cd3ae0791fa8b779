// HttpTransport over libcurl.
#include "kestrovan/crypto.hpp"
#include "kestrovan/diagnostics.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

namespace kestrovan::http {
namespace {

void ensure_curl_initialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            fatal("libcurl initialisation failed");
    });
}

// RFC 9110 token characters.
bool is_method_token(std::string_view m) {
    if (m.empty())
        return false;
    for (unsigned char c : m) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                            std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

// Largest answer body accepted. Broker answers are a few kilobytes; the cap
// keeps a broken or hostile server from filling memory for the whole time limit.
constexpr std::size_t kMaxBodyBytes = std::size_t{4} * 1024 * 1024;

// The answer body as it arrives. Answers may carry tokens, so the buffer is
// never left to the string's own growth (which frees copies unwiped): it is
// sized from a plausible Content-Length, and when it must grow the old
// buffer is wiped before it is released.
struct BodySink {
    CURL* curl;
    std::string body;
    bool too_large = false;

    void grow_to(std::size_t needed) {
        if (body.capacity() >= needed)
            return;
        std::string bigger;
        bigger.reserve(std::min(kMaxBodyBytes, std::max(needed, 2 * body.capacity())));
        bigger.append(body);
        text::wipe(body);
        body = std::move(bigger);
    }
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (n > kMaxBodyBytes - sink->body.size()) {
        sink->too_large = true;
        return 0; // anything but n ends the transfer
    }
    if (sink->body.capacity() == 0) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0 && static_cast<std::size_t>(length) <= kMaxBodyBytes)
            sink->body.reserve(static_cast<std::size_t>(length));
    }
    sink->grow_to(sink->body.size() + n);
    sink->body.append(data, n);
    return n;
}

// Header list whose texts (one carries the bearer token) are wiped on release.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() {
        for (auto* node = list; node; node = node->next)
            crypto::secure_wipe(node->data, strlen(node->data));
        curl_slist_free_all(list);
    }
    bool add(const std::string& line) {
        auto* next = curl_slist_append(list, line.c_str());
        if (!next)
            return false;
        list = next;
        return true;
    }
};

// A request body handed to libcurl as it asks for it. libcurl sends a
// request again on a new connection when a connection it reused closed
// before any answer; with the body given as a buffer it would send the body
// again too, and a server that had acted on it (a verdict, a grant) would get
// it twice. Given through this source, a second try is refused once any of
// the body has gone (libcurl cannot rewind it, and `before_send` stops it
// should the bytes have been read but not yet written).
struct BodySource {
    std::string_view body;
    std::size_t handed = 0; // bytes given to libcurl so far
    int attempts = 0;
    bool resend_refused = false;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* source = static_cast<BodySource*>(user);
    const std::size_t n = std::min(size * count, source->body.size() - source->handed);
    memcpy(buffer, source->body.data() + source->handed, n);
    source->handed += n;
    return n;
}

// Runs before each try at sending the request. A second try is safe only
// while no byte of a non-empty body has left: the server cannot hold the
// whole request then.
int before_send(void* user, char*, char*, int, int) {
    auto* source = static_cast<BodySource*>(user);
    if (++source->attempts > 1 && (source->handed > 0 || source->body.empty())) {
        source->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

constexpr const char* kNotSentAgain = "the connection closed before an answer came; the request "
                                      "was sent and may have arrived, so it was not sent again";

// Whether the whole body left and the connection then closed or broke with
// no answer: the server may have acted on it. libcurl sends it again only on
// a reused connection (which `before_send` refuses); on a fresh one it stops
// with the error here.
bool answer_lost(CURLcode rc, const BodySource& source) {
    return !source.body.empty() && source.handed == source.body.size() &&
           (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR);
}

// Clears every option of the handle when the request ends, so that nothing
// of it (headers, body, buffers on the stack) outlives it in a handle that
// goes back to the pool. Connections and the shared caches stay.
struct ResetWhenDone {
    CURL* curl;
    ~ResetWhenDone() { curl_easy_reset(curl); }
};

// The URL as libcurl will send it, and the one protocol it may use. An
// address without a scheme is https: libcurl alone would guess http and send
// the bearer token in clear text. Plain http goes only to this computer.
struct Target {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url{nullptr, curl_url_cleanup};
    const char* protocol = "https";
};

std::expected<Target, DesktopClientError> request_target(std::string_view url) {
    const auto refused = [](const char* why) {
        return std::unexpected(
            DesktopClientError::transport_failure(std::string("refused URL: ") + why));
    };
    const auto address = parse_web_address(url, true);
    if (!address)
        return refused("only https:// (and http:// to this computer) may be used");
    if (!address->https && !address->loopback)
        return refused("plain http:// goes only to this computer; use https://");
    Target target;
    target.url.reset(curl_url());
    const std::string text(url);
    if (!target.url || curl_url_set(target.url.get(), CURLUPART_URL, text.c_str(),
                                    CURLU_DEFAULT_SCHEME) != CURLUE_OK)
        return refused("not a URL");
    target.protocol = address->https ? "https" : "http";
    return target;
}

} // namespace

struct CurlHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr; // holds the connections the easy handle opened

    CurlHandles() {
        easy = curl_easy_init();
        multi = curl_multi_init();
        if (!easy || !multi)
            fatal("cannot create the HTTP client");
    }
    ~CurlHandles() {
        curl_multi_cleanup(multi); // closes its connections
        curl_easy_cleanup(easy);
    }
    CurlHandles(const CurlHandles&) = delete;
    CurlHandles& operator=(const CurlHandles&) = delete;
};

namespace {

struct Transfer {
    CURLcode rc = CURLE_OK;
    std::optional<std::string> multi_error; // the multi interface itself failed
    bool cancelled = false;
};

// Runs the request set up on `h.easy` to its end. The transfer is driven by
// its multi handle rather than curl_easy_perform, so that a shut-down from
// another thread can wake the wait with curl_multi_wakeup and end it at once;
// `cancelled` is read before each step. The multi handle keeps the
// connections between requests as curl_easy_perform's own would.
Transfer perform(CurlHandles& h, const std::function<bool()>& cancelled) {
    Transfer t;
    if (const CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
        t.multi_error = curl_multi_strerror(mc);
        return t;
    }
    for (bool done = false; !done;) {
        if (cancelled()) {
            t.cancelled = true;
            break;
        }
        int running = 0;
        CURLMcode mc = curl_multi_perform(h.multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) {
                t.rc = msg->data.result;
                done = true;
            }
        }
        if (done)
            break;
        if (mc == CURLM_OK)
            mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
            t.multi_error = curl_multi_strerror(mc);
            break;
        }
    }
    // A transfer removed before its end closes its connection.
    curl_multi_remove_handle(h.multi, h.easy);
    return t;
}

} // namespace

struct ConnectionPool::State {
    std::size_t max_idle = 0;
    std::once_flag share_once;
    CURLSH* share = nullptr; // made by the first shared()

    CURLSH* shared();
    // One lock per kind of shared data, as libcurl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mutex;
    std::vector<std::unique_ptr<CurlHandles>> idle;

    // The requests in flight, woken by a shut-down.
    std::mutex active_mutex;
    std::set<CURLM*> active;
    std::atomic<bool> shut_down{false};

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->locks.at(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<State*>(user)->locks.at(data).unlock();
    }
};

ConnectionPool::ConnectionPool(std::size_t max_idle) : state_(std::make_unique<State>()) {
    state_->max_idle = max_idle;
}

// libcurl and its TLS library are set up on the first request, not when the
// pool is made: a signed-out app never pays for them.
CURLSH* ConnectionPool::State::shared() {
    std::call_once(share_once, [this] {
        ensure_curl_initialized();
        CURLSH* made = curl_share_init();
        if (!made)
            fatal("cannot create the HTTP client's shared caches");
        // Connections are not shared here: a connection cache shared between
        // threads is unsafe in libcurl (a known bug); each handle keeps its own.
        if (curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &State::lock) != CURLSHE_OK ||
            curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &State::unlock) != CURLSHE_OK ||
            curl_share_setopt(made, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
            curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
            curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
            fatal("cannot set up the HTTP client's shared caches");
        share = made;
    });
    return share;
}

ConnectionPool::~ConnectionPool() {
    state_->idle.clear();
    if (state_->share)
        curl_share_cleanup(state_->share);
}

CurlHandles* ConnectionPool::take() {
    {
        std::lock_guard guard(state_->idle_mutex);
        if (!state_->idle.empty()) {
            CurlHandles* handles = state_->idle.back().release();
            state_->idle.pop_back();
            return handles;
        }
    }
    CURLSH* share = state_->shared();
    auto handles = std::make_unique<CurlHandles>();
    curl_easy_setopt(handles->easy, CURLOPT_SHARE, share); // kept across curl_easy_reset
    return handles.release();
}

void ConnectionPool::give_back(CurlHandles* handles) {
    std::unique_ptr<CurlHandles> owned(handles);
    std::lock_guard guard(state_->idle_mutex);
    if (state_->idle.size() < state_->max_idle)
        state_->idle.push_back(std::move(owned));
}

void ConnectionPool::shut_down() {
    std::lock_guard guard(state_->active_mutex);
    state_->shut_down = true;
    for (CURLM* multi : state_->active)
        curl_multi_wakeup(multi);
}

bool ConnectionPool::enter(CurlHandles& handles) {
    std::lock_guard guard(state_->active_mutex);
    if (state_->shut_down)
        return false;
    state_->active.insert(handles.multi);
    return true;
}

void ConnectionPool::leave(CurlHandles& handles) {
    std::lock_guard guard(state_->active_mutex);
    state_->active.erase(handles.multi);
}

bool ConnectionPool::shutting_down() const {
    return state_->shut_down;
}

HttpTransport::HttpTransport(std::chrono::milliseconds time_limit)
    : handles_(nullptr), time_limit_(time_limit) {
    ensure_curl_initialized();
    handles_ = new CurlHandles();
}

HttpTransport::HttpTransport(ConnectionPool& pool, std::chrono::milliseconds time_limit)
    : pool_(&pool), handles_(pool.take()), time_limit_(time_limit) {}

HttpTransport::~HttpTransport() {
    if (pool_)
        pool_->give_back(handles_);
    else
        delete handles_;
}

std::expected<Response, DesktopClientError>
HttpTransport::request(std::string_view method, std::string_view url,
                       std::optional<std::string_view> bearer,
                       std::optional<std::string_view> body) {
    const bool form = method == "POST_FORM";
    const std::string verb = form ? std::string("POST") : std::string(method);
    if (!form && !is_method_token(method))
        return std::unexpected(
            DesktopClientError::transport_failure("method: invalid HTTP method"));

    auto target = request_target(url);
    if (!target)
        return std::unexpected(std::move(target.error()));

    CURL* curl = handles_->easy;

    HeaderList headers;
    bool ok = headers.add("accept: application/json");
    if (bearer) {
        std::string line = "authorization: Bearer ";
        line += *bearer;
        ok = ok && headers.add(line);
        text::wipe(line);
    }
    if (body) {
        ok = ok && headers.add(form ? "content-type: application/x-www-form-urlencoded"
                                    : "content-type: application/json; charset=utf-8");
    } else {
        ok = ok && headers.add("Content-Type:"); // removes any header libcurl would add
    }
    ok = ok && headers.add("Expect:");
    if (!ok)
        return std::unexpected(DesktopClientError::transport_failure("out of memory"));

    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink answer{curl, {}};
    BodySource source{body.value_or(std::string_view())};
    const ResetWhenDone reset{curl}; // declared last: runs before the buffers above go
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // The URL exactly as checked above, and only its own protocol.
    curl_easy_setopt(curl, CURLOPT_CURLU, target->url.get());
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, target->protocol);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(curl, CURLOPT_READDATA, &source);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, before_send);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &source);
        if (verb != "POST")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (verb == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (verb != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    if (pool_ && !pool_->enter(*handles_))
        return std::unexpected(DesktopClientError::transport_failure(std::string(kShutDownText)));
    const Transfer transfer =
        perform(*handles_, [this] { return pool_ && pool_->shutting_down(); });
    if (pool_)
        pool_->leave(*handles_);
    if (transfer.cancelled || transfer.multi_error) {
        text::wipe(answer.body);
        return std::unexpected(DesktopClientError::transport_failure(
            transfer.cancelled ? std::string(kShutDownText) : *transfer.multi_error));
    }
    const CURLcode rc = transfer.rc;
    if (rc != CURLE_OK) {
        text::wipe(answer.body);
        if (answer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(
                DesktopClientError::transport_failure("answer larger than 4 MiB"));
        if (source.resend_refused || rc == CURLE_SEND_FAIL_REWIND || answer_lost(rc, source))
            return std::unexpected(DesktopClientError::transport_failure(kNotSentAgain));
        std::string what = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);
        return std::unexpected(DesktopClientError::transport_failure(std::move(what)));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<std::uint16_t>(status), std::move(answer.body)};
}

namespace {

// The state of one streamed answer between libcurl's write calls.
struct StreamSink {
    CURL* curl;
    StreamReceiver& receiver;
    bool head_given = false;
    bool stopped = false; // the receiver ended it

    bool give_head() {
        head_given = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        const char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (!receiver.head(static_cast<std::uint16_t>(status), type ? type : "")) {
            stopped = true;
            return false;
        }
        return true;
    }
};

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<StreamSink*>(user);
    const std::size_t n = size * count;
    if (!sink->head_given && !sink->give_head())
        return 0;
    if (!sink->receiver.bytes(std::string_view(data, n))) {
        sink->stopped = true;
        return 0;
    }
    return n;
}

} // namespace

std::expected<StreamEnd, DesktopClientError> Transport::stream(std::string_view, std::string_view,
                                                               StreamReceiver&) {
    return std::unexpected(DesktopClientError::transport_failure("streaming is not available"));
}

std::expected<StreamEnd, DesktopClientError>
HttpTransport::stream(std::string_view url, std::string_view bearer, StreamReceiver& receiver) {
    auto target = request_target(url);
    if (!target)
        return std::unexpected(std::move(target.error()));
    CURL* curl = handles_->easy;
    HeaderList headers;
    std::string line = "authorization: Bearer ";
    line += bearer;
    const bool ok =
        headers.add("accept: text/event-stream") && headers.add(line) && headers.add("Expect:");
    text::wipe(line);
    if (!ok)
        return std::unexpected(DesktopClientError::transport_failure("out of memory"));

    char error_buffer[CURL_ERROR_SIZE] = {};
    StreamSink sink{curl, receiver};
    const ResetWhenDone reset{curl};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_CURLU, target->url.get());
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, target->protocol);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(time_limit_.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    if (pool_ && !pool_->enter(*handles_))
        return std::unexpected(DesktopClientError::transport_failure(std::string(kShutDownText)));
    bool shutting = false;
    const Transfer transfer = perform(*handles_, [&] {
        shutting = pool_ && pool_->shutting_down();
        return shutting || receiver.cancelled();
    });
    if (pool_)
        pool_->leave(*handles_);
    if (transfer.multi_error)
        return std::unexpected(DesktopClientError::transport_failure(*transfer.multi_error));
    if (transfer.cancelled) {
        if (shutting)
            return std::unexpected(
                DesktopClientError::transport_failure(std::string(kShutDownText)));
        return StreamEnd::Stopped;
    }
    if (sink.stopped)
        return StreamEnd::Stopped;
    if (transfer.rc != CURLE_OK) {
        std::string what =
            error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(transfer.rc);
        return std::unexpected(DesktopClientError::transport_failure(std::move(what)));
    }
    // An answer without a body (a 404, say) still has its head.
    if (!sink.head_given && !sink.give_head())
        return StreamEnd::Stopped;
    return StreamEnd::Finished;
}

} // namespace kestrovan::http
