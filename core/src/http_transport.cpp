// HttpTransport over libcurl.
#include "kestrovan/crypto.hpp"
#include "kestrovan/diagnostics.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <mutex>
#include <string.h>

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
constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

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

} // namespace

HttpTransport::HttpTransport(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {
    ensure_curl_initialized();
    curl_ = curl_easy_init();
    if (!curl_)
        fatal("cannot create the HTTP client");
}

HttpTransport::~HttpTransport() {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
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

    CURL* curl = static_cast<CURL*>(curl_);
    curl_easy_reset(curl); // keeps the connection cache, drops the previous request's options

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

    const std::string url_text(url);
    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink answer{curl, {}};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        if (verb != "POST")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (verb == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (verb != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    const CURLcode rc = curl_easy_perform(curl);
    // Drop every pointer into this call's buffers before they go away.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
        text::wipe(answer.body);
        if (answer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(
                DesktopClientError::transport_failure("answer larger than 4 MiB"));
        std::string what = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);
        return std::unexpected(DesktopClientError::transport_failure(std::move(what)));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<std::uint16_t>(status), std::move(answer.body)};
}

} // namespace kestrovan::http
