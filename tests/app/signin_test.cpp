// The browser sign-in over real loopback sockets, with the fake shell as the
// browser opener and the fake transport as the broker.
#include "fakes.hpp"
#include "oauth_loopback.hpp"
#include "state.hpp"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrovan::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the browser sign-in end to end: real TCP connections to the loopback listener play the
// browser, while fake transports answer the token, session and enrollment requests. A test calls
// start, which records the port and state that later requests depend on, then finish, which leaves
// the finish command running and hands back a future. A browser request, a cancel, a second start,
// a time-out or the end of the application settles that future. Many tests end by probing the port
// until it refuses connections, so the listener is known to be gone. The page text is checked at
// the end without sockets.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Stops when recv returns 0 because the peer closed, or a negative value on an error, so an empty
// string can mean either. It has no time-out of its own and depends on the listener closing the
// connection.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Plays the browser: sends one request and reads the whole answer.
std::string browse(std::uint16_t port, const std::string& request) {
    int fd = connect_to(port);
    // EXPECT, because gtest's ASSERT macros need a function that returns void. After a failed
    // connect the descriptor is -1, the calls below fail too and the answer is empty.
    EXPECT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The sending side is still open here. A request without a line end therefore looks unfinished
    // to the listener, which is how the strays test reaches the read time-out.
    std::string answer = read_to_end(fd);
    ::close(fd);
    return answer;
}

// Returns once nothing listens on `port` any more. A probe that still
// connects sends nothing, which the listener skips.
void wait_until_closed(std::uint16_t port) {
    // The loop has no deadline: it ends only when a connect fails. Where the closing itself is in
    // question, closes_within is the bounded form.
    for (;;) {
        int fd = connect_to(port);
        if (fd < 0)
            return;
        ::close(fd);
        std::this_thread::sleep_for(5ms);
    }
}

// Searches for the key together with its separator, so that a key forming the tail of a longer one
// does not match. A missing key gives an empty string, and the value is returned without
// percent-decoding.
std::string query_value(const std::string& url, const std::string& key) {
    auto at = url.find("&" + key + "=");
    if (at == std::string::npos)
        at = url.find("?" + key + "=");
    if (at == std::string::npos)
        return {};
    // The 2 covers the separator and the equals sign. In "?state=ab&x=1" the match is at 0, so the
    // value starts at 0 + 5 + 2 = 7 and runs up to the "&" at 9. For the last parameter find gives
    // npos, and substr cuts the huge count at the end of the string.
    auto start = at + key.size() + 2;
    return url.substr(start, url.find('&', start) - start);
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again and the loop ends.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Contains a device_token on purpose: the result expected from a successful finish lists the other
// members and leaves that one out.
constexpr std::string_view kEnrollAnswer =
    R"({"device_id":"dev-1","device_token":"dt-1","token_expires_at":"2030-01-01T00:00:00Z",)"
    R"("profile_id":"prof-1","identity_id":"id-1","enrollment_assurance":"password_totp",)"
    R"("host_instance":"host-1"})";

// The port and state_value belong to the latest start and are overwritten by the next one. A test
// that still needs the first listener's port has to copy it beforehand.
struct SignIn : ::testing::Test {
    testing::AppFixture f;
    std::uint16_t port = 0;
    std::string state_value;

    SignIn() {
        // Short enough that tests with silent or unfinished connections do not wait long. It is
        // set before any start; a test that needs another value changes it before its own start.
        f.app->state().oauth_timings.read_timeout = 200ms;
        // The replies cover a completed sign-in in the order its requests are made: the token
        // exchange, the session lookup with the new token, then the enrollment.
        f.transports.on("POST_FORM", "/oauth/token", 200,
                        R"({"access_token":"user-tok","token_type":"Bearer"})");
        f.transports.on("GET", "/v1/user/session", 200,
                        R"({"identity_id":"id-1","audience":"a","plane":"user"})");
        f.transports.on("POST", "/v1/user/devices/enroll", 200, std::string(kEnrollAnswer));
    }

    json start(const std::string& origin = "https://broker.test:9090/some/path") {
        auto r = f.call("oauth_start_cmd", {{"origin", origin}});
        EXPECT_TRUE(r) << r.error();
        std::string redirect = (*r)["redirectUri"];
        port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
        state_value = query_value((*r)["authorizeUrl"], "state");
        return *r;
    }

    std::future<CommandResult> finish(const std::string& label = "My laptop") {
        // The callback may run after this method has returned, so it shares ownership of the
        // promise. A promise captured by value would also make the lambda impossible to copy.
        auto done = std::make_shared<std::promise<CommandResult>>();
        auto future = done->get_future();
        f.app->dispatch("oauth_finish_cmd", {{"label", label}}, "main",
                        [done](CommandResult r) { done->set_value(std::move(r)); });
        return future;
    }

    // Waits until a running finish has taken the record out of its slot.
    void wait_until_collected() {
        // Needs a finish already dispatched, since something has to empty the slot for the loop to
        // end. After it, a cancel or a second start meets a sign-in that is being waited on, not
        // one that merely lies in its slot.
        for (;;) {
            auto held = f.app->state().sign_in.oauth_in_flight.with(
                [](std::optional<OauthInFlight>& s) { return s.has_value(); });
            if (!held.value())
                return;
            std::this_thread::sleep_for(2ms);
        }
    }

    // Takes the two locks one after the other, so the answer is no single snapshot. The tests ask
    // only after the finish or the cancel has returned, when the sign-in is over.
    bool slots_empty() {
        auto& sign_in = f.app->state().sign_in;
        return !sign_in.oauth_in_flight.with([](auto& s) { return s.has_value(); }).value() &&
               !sign_in.oauth_port.with([](auto& p) { return p.has_value(); }).value();
    }
};

TEST_F(SignIn, StartOpensTheAuthorizationPageOfTheOrigin) {
    json r = start();
    ASSERT_EQ(f.shell.opened_urls.size(), 1u);
    EXPECT_EQ(f.shell.opened_urls[0], r["authorizeUrl"].get<std::string>());
    // Comparing the position with 0 makes this a prefix check: the path "/some/path" of the given
    // origin is gone, while its host and port 9090 are kept.
    EXPECT_EQ(r.dump().find(R"({"authorizeUrl":"https://broker.test:9090/oauth/authorize?)"), 0u);
    EXPECT_EQ(r["redirectUri"], "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback");
    EXPECT_EQ(state_value.size(), 32u);
    // No finish was dispatched that could end this sign-in, so the cancel has to release the
    // listener before the port is probed.
    ASSERT_TRUE(f.call("oauth_cancel_cmd"));
    wait_until_closed(port);
}

struct CallbackCase {
    std::string name;
    std::string request; // STATE is replaced by the expected state
    std::string title;
    std::string message;
    std::string finish_error; // empty: the sign-in succeeds
};

// The cases run one after another in the same application, so each round also shows that the
// sign-in before it left nothing behind that blocks a new start.
TEST_F(SignIn, AnswersEachCallbackWithItsPageAndEndsTheSignIn) {
    const std::string ok = "Signed in. You can close this tab and return to Kestrovan Desktop.";
    const std::string failed = "Sign-in failed. You can close this tab.";
    // The white-space cases stop right after the first line, without the blank line that ends HTTP
    // headers, and still expect the full success page. The first-line case puts a valid callback
    // into a header, where it must have no effect.
    const std::vector<CallbackCase> cases = {
        {"success", "GET /oauth/callback?code=c1&state=STATE HTTP/1.1\r\nHost: x\r\n\r\n",
         "Kestrovan", ok, ""},
        {"provider error", "GET /oauth/callback?error=server_error&state=STATE HTTP/1.1\r\n\r\n",
         "Kestrovan: error", failed, "oauth error: server_error"},
        // The page never shows the broker's text, only its fixed message.
        {"provider error with a description",
         "GET /oauth/callback?state=STATE&error=denied&error_description=%3Cscript%3Ex%3C/script%3E"
         " HTTP/1.1\r\n\r\n",
         "Kestrovan: error", failed, "oauth error: denied: <script>x</script>"},
        {"no code", "GET /oauth/callback?state=STATE HTTP/1.1\r\n\r\n", "Kestrovan: error", failed,
         "missing authorization code"},
        {"any white space separates",
         "GET\xC2\xA0/oauth/callback?code=c1&state=STATE\xE2\x80\x83HTTP/1.1\r\n", "Kestrovan", ok,
         ""},
        {"tabs separate", "GET\t/oauth/callback?code=c1&state=STATE\tHTTP/1.1\r\n", "Kestrovan", ok,
         ""},
        {"only the first line counts",
         "GET /oauth/callback?error=x&state=STATE HTTP/1.1\r\nX: "
         "/oauth/callback?code=c1&state=STATE\r\n",
         "Kestrovan: error", failed, "oauth error: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        // The finish is dispatched before the browser sends anything, and its result is taken only
        // after the page was read. That checks both outcomes of one callback: what the user sees
        // and what the command returns.
        auto result = finish();
        std::string answer = browse(port, replace_all(c.request, "STATE", state_value));
        CommandResult r = result.get();

        auto body_at = answer.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        std::string body = answer.substr(body_at + 4);
        // Compares the whole head as one string, so an extra, missing or reordered header fails
        // the test. The length is worked out from the body that actually arrived.
        EXPECT_EQ(answer.substr(0, body_at + 4),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
        EXPECT_NE(body.find("<title>" + c.title + "</title>"), std::string::npos) << body;
        EXPECT_NE(body.find("<h1>" + c.title + "</h1><p>" + c.message + "</p>"), std::string::npos)
            << body;
        // One case sends a description that decodes to a script element. That text may appear in
        // the error of the command, but not in the page, even in escaped form.
        EXPECT_EQ(body.find("script"), std::string::npos) << body;
        if (c.finish_error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // The text comparison fixes the member order as well, and device_token from the
            // enrollment answer must not be in it.
            EXPECT_EQ(
                r->dump(),
                R"({"device_id":"dev-1","token_expires_at":"2030-01-01T00:00:00Z",)"
                R"("profile_id":"prof-1","identity_id":"id-1","enrollment_assurance":"password_totp",)"
                R"("host_instance":"host-1"})");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.finish_error);
        }
        EXPECT_TRUE(slots_empty());
        wait_until_closed(port);
    }
}

// Bounded wait for the listener on `port` to close.
bool closes_within(std::uint16_t port, std::chrono::milliseconds limit) {
    // A steady clock keeps changes of the system time out of the limit. The deadline is checked
    // before each probe, so a limit of zero returns false without connecting at all.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int fd = connect_to(port);
        if (fd < 0)
            return true;
        ::close(fd);
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(SignIn, StrayRequestsGetNotFoundAndTheWaitGoesOn) {
    // In the case with an empty first line a valid callback follows on the second line and must
    // still count for nothing. The binary case has no line end, so its answer comes only after the
    // 200 ms read time-out.
    const std::vector<std::pair<std::string, std::string>> strays = {
        {"favicon", "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"root", "GET / HTTP/1.1\r\n\r\n"},
        {"callback path without its keys", "GET /oauth/callback?x=1&codes=2 HTTP/1.1\r\n\r\n"},
        {"garbage", "xx yy\r\n"},
        {"one token", "GET\r\n\r\n"},
        {"empty first line", "\r\nGET /oauth/callback?code=c1&state=STATE HTTP/1.1\r\n\r\n"},
        {"no line end before the time-out", "\x16\x03\x01 binary"},
        // Only the callback path, and only with this sign-in's state: a page
        // the user visits cannot end or cancel the sign-in with a guess.
        {"another path with the right state",
         "GET /elsewhere?state=STATE&code=c1 HTTP/1.1\r\n\r\n"},
        {"a longer path", "GET /oauth/callback/x?state=STATE&code=c1 HTTP/1.1\r\n\r\n"},
        {"state differs", "GET /oauth/callback?code=c1&state=other HTTP/1.1\r\n\r\n"},
        {"state missing", "GET /oauth/callback?code=c1 HTTP/1.1\r\n\r\n"},
        {"state empty", "GET /oauth/callback?code=c1&state= HTTP/1.1\r\n\r\n"},
        {"state with a suffix", "GET /oauth/callback?code=c1&state=STATEx HTTP/1.1\r\n\r\n"},
        {"an error without state", "GET /oauth/callback?error=access_denied HTTP/1.1\r\n\r\n"},
        {"an error with another state",
         "GET /oauth/callback?error=access_denied&state=other HTTP/1.1\r\n\r\n"},
    };
    start();
    auto result = finish();
    // All strays go to one listener while one finish waits, so a stray that ended the sign-in
    // would also make the following requests fail.
    for (const auto& [name, request] : strays) {
        SCOPED_TRACE(name);
        std::string answer = browse(port, replace_all(request, "STATE", state_value));
        EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Length: 10\r\nConnection: close\r\n\r\nNot Found\n");
    }
    // The genuine callback comes last and must still succeed, which proves that none of the strays
    // used up or cancelled the sign-in.
    std::string answer =
        browse(port, "GET /oauth/callback?code=c1&state=" + state_value + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("Signed in."), std::string::npos);
    EXPECT_TRUE(result.get());
    wait_until_closed(port);
}

TEST_F(SignIn, ARequestLineInSeveralPiecesIsReadWhole) {
    start();
    auto result = finish();
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /oauth/callback?code=c1&state=" + state_value + " HTTP/1.1\r\n\r\n";
    // The cuts fall inside the query. The text up to and including "state=" is 34 characters long,
    // so the first 30 end after "st", the next 10 bring "ate=" and 6 characters of the state, and
    // the last piece brings the remaining 26.
    for (const std::string& piece :
         {request.substr(0, 30), request.substr(30, 10), request.substr(40)}) {
        ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        // The pause lets the pieces arrive as separate reads. Two pauses precede the last piece,
        // 100 ms together, which stays below the read time-out of 200 ms.
        std::this_thread::sleep_for(50ms);
    }
    std::string answer = read_to_end(fd);
    ::close(fd);
    EXPECT_NE(answer.find("Signed in."), std::string::npos) << answer;
    EXPECT_TRUE(result.get());
    wait_until_closed(port);
}

TEST_F(SignIn, ASecondStartReleasesTheFirstListener) {
    struct Case {
        const char* name;
        bool first_collected; // a finish already waits on the first sign-in
    };
    for (const Case c : {Case{"listening", false}, Case{"waiting", true}}) {
        SCOPED_TRACE(c.name);
        start();
        // Copied because the second start overwrites the member, and the check below is about the
        // first listener.
        const std::uint16_t first = port;
        std::optional<std::future<CommandResult>> waiting;
        if (c.first_collected) {
            waiting = finish();
            // Without this wait the second start could run before the finish has taken the record,
            // and the case would test the same situation as "listening".
            wait_until_collected();
        }
        start();
        EXPECT_TRUE(closes_within(first, 3s));
        if (waiting) {
            // A finish whose sign-in is replaced ends with the same error as a cancelled one, so
            // its caller is not left waiting.
            EXPECT_EQ(waiting->get().error(), "oauth error: access_denied");
        }
        // The second sign-in still completes.
        auto result = finish();
        browse(port, "GET /oauth/callback?code=c1&state=" + state_value + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(result.get());
        EXPECT_TRUE(slots_empty());
        wait_until_closed(port);
    }
}

// The page adopts the origin as the sign-in reads it, so what it shows and
// passes later is the checked form, never the raw text.
TEST_F(SignIn, StartAnswersTheNormalisedOrigin) {
    // A missing scheme becomes https, surrounding blanks and the path are dropped, and an explicit
    // http on the loopback address is kept.
    for (const auto& [typed, origin] : std::vector<std::pair<std::string, std::string>>{
             {"broker.test:9090", "https://broker.test:9090"},
             {" https://broker.test/mcp/ ", "https://broker.test"},
             {"http://127.0.0.1:9090", "http://127.0.0.1:9090"}}) {
        SCOPED_TRACE(typed);
        json r = start(typed);
        EXPECT_EQ(r["origin"], origin);
        ASSERT_TRUE(f.call("oauth_cancel_cmd", json::object()));
    }
}

TEST_F(SignIn, ExchangesTheCodeWithTheVerifierAndStoresTheEnrollment) {
    start("broker.test:9090");
    auto result = finish("  Work laptop ");
    browse(port, "GET /oauth/callback?code=the-code&state=" + state_value + " HTTP/1.1\r\n\r\n");
    // Waiting for the result first means the requests have been made and the stored values written
    // before they are inspected.
    ASSERT_TRUE(result.get());

    auto requests = f.transports.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].url, "https://broker.test:9090/oauth/token");
    EXPECT_NE(requests[0].body->find("code=the-code"), std::string::npos);
    EXPECT_NE(requests[0].body->find("code_verifier="), std::string::npos);
    EXPECT_EQ(requests[1].bearer, "user-tok");
    // The label reaches the enrollment with its surrounding spaces, unlike the origin, which is
    // normalised.
    EXPECT_NE(requests[2].body->find(R"("device_label":"  Work laptop ")"), std::string::npos);

    EXPECT_EQ(f.app->state().store.load_user_token().value(), "user-tok");
    EXPECT_EQ(f.app->state().store.load_origin().value(), "https://broker.test:9090");
    wait_until_closed(port);
}

TEST_F(SignIn, SkipsConnectionsThatSendNothing) {
    start();
    auto result = finish();
    // A speculative connection stays silent past the read time-out and is
    // dropped; one opened beside it still carries the callback later.
    int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    int idle = connect_to(port);
    ASSERT_GE(idle, 0);
    // This read returns once the listener gives up after its read time-out. The empty text shows
    // that a connection without a single byte gets no 404, while one that sent an unfinished line
    // does.
    EXPECT_EQ(read_to_end(silent), "") << "the listener closes a silent connection";
    ::close(silent);
    std::string answer =
        browse(port, "GET /oauth/callback?code=c1&state=" + state_value + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("Signed in."), std::string::npos);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(read_to_end(idle), "");
    ::close(idle);
    wait_until_closed(port);
}

TEST_F(SignIn, ManySilentConnectionsDoNotCrowdOutTheCallback) {
    // Ten minutes rule out that the silent connections are dropped during the test. The callback
    // has to be answered while all 20 are still open, so a listener serving connections strictly
    // in turn would fail here.
    f.app->state().oauth_timings.read_timeout = std::chrono::minutes(10);
    start();
    auto result = finish();
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(connect_to(port));
        ASSERT_GE(silent.back(), 0);
    }
    std::string answer =
        browse(port, "GET /oauth/callback?code=c1&state=" + state_value + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("Signed in."), std::string::npos);
    EXPECT_TRUE(result.get());
    for (int fd : silent)
        ::close(fd);
    wait_until_closed(port);
}

TEST_F(SignIn, CancelWhileWaitingEndsTheFinishWithAccessDenied) {
    start();
    auto result = finish();
    wait_until_collected();
    ASSERT_EQ(f.call("oauth_cancel_cmd").value(), nullptr);
    CommandResult r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "oauth error: access_denied");
    EXPECT_TRUE(slots_empty());
    wait_until_closed(port);
}

// The old cancel, a request on the port without state, no longer cancels;
// the command does it from inside the process.
TEST_F(SignIn, CancelIsAWakeUpFromInsideNotARequestOnThePort) {
    start();
    auto result = finish();
    wait_until_collected();
    const std::string answer = browse(port, "GET /oauth/callback?error=access_denied HTTP/1.1\r\n"
                                            "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
    // The finish must still be running 100 ms after the 404. Only then does the cancel command
    // show that it is what ends the wait.
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(f.call("oauth_cancel_cmd"));
    EXPECT_EQ(result.get().error(), "oauth error: access_denied");
    EXPECT_TRUE(slots_empty());
    wait_until_closed(port);
}

TEST_F(SignIn, FinishNeedsAStartedSignInAndCollectsItOnce) {
    const std::string none = "no OAuth session in progress; call oauth_start first";
    EXPECT_EQ(finish().get().error(), none);
    EXPECT_EQ(f.call("oauth_cancel_cmd").value(), nullptr) << "cancel with nothing in progress";

    start();
    auto first = finish();
    // Makes sure that the first finish owns the record. Otherwise the second could take it, and
    // then the first would get the "no session" error.
    wait_until_collected();
    EXPECT_EQ(finish().get().error(), none);
    ASSERT_TRUE(f.call("oauth_cancel_cmd"));
    EXPECT_EQ(first.get().error(), "oauth error: access_denied");
    wait_until_closed(port);
}

TEST_F(SignIn, ATimedOutWaitReleasesTheListener) {
    // Shortens the wait for this test only. The message keeps its fixed "3 min", because the text
    // does not follow the configured time.
    f.app->state().oauth_timings.finish_wait = 100ms;
    start();
    EXPECT_EQ(finish().get().error(), "OAuth timed out waiting for sign-in (3 min)");
    EXPECT_TRUE(slots_empty());
    wait_until_closed(port);
}

TEST_F(SignIn, ABrowserThatCannotOpenFailsTheStartAndCancelReleasesTheListener) {
    f.shell.open_url_hook = [](std::string) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no default browser"));
    };
    auto r = f.call("oauth_start_cmd", {{"origin", "https://broker.test"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "open browser: no default browser");
    // The failed start returned no redirect address, so the port is copied out of its slot. That
    // it is still there shows the listener outlives the failure until a cancel.
    auto held = f.app->state().sign_in.oauth_port.with([](auto& p) { return p; }).value();
    ASSERT_TRUE(held);
    ASSERT_TRUE(f.call("oauth_cancel_cmd"));
    EXPECT_TRUE(slots_empty());
    wait_until_closed(*held);
}

TEST_F(SignIn, RejectsAnOriginWithoutHost) {
    EXPECT_EQ(f.call("oauth_start_cmd", {{"origin", "   "}}).error(), "invalid broker URL");
    EXPECT_TRUE(f.shell.opened_urls.empty());
}

TEST_F(SignIn, ClosingTheApplicationEndsAWaitingSignIn) {
    start();
    auto result = finish();
    wait_until_collected();
    // Destroys the application while the finish waits; its callback must still be answered. From
    // here on f.app is empty, so only the port can be checked.
    f.app.reset();
    EXPECT_EQ(result.get().error(), "oauth error: access_denied");
    wait_until_closed(port);
}

TEST_F(SignIn, PoisonedLocksFailStartAndFinishButNotCancel) {
    auto& sign_in = f.app->state().sign_in;
    // An exception leaving the function passed to the lock poisons it: later uses report an error
    // instead of running.
    EXPECT_ANY_THROW((void)sign_in.oauth_port.with([](auto&) { throw std::runtime_error("x"); }));
    EXPECT_EQ(f.call("oauth_start_cmd", {{"origin", "https://b.test"}}).error(),
              "oauth port lock poisoned");
    // The record went in before the port lock failed: cancel finds it and
    // releases its listener.
    auto port_of_record = sign_in.oauth_in_flight.with([](auto& s) { return s->port; }).value();
    EXPECT_EQ(f.call("oauth_cancel_cmd").value(), nullptr);
    wait_until_closed(port_of_record);

    EXPECT_ANY_THROW(
        (void)sign_in.oauth_in_flight.with([](auto&) { throw std::runtime_error("x"); }));
    // Both locks are poisoned now, and start reports the state lock. That matches the order seen
    // above, where the record was stored before the port lock was tried.
    EXPECT_EQ(f.call("oauth_start_cmd", {{"origin", "https://b.test"}}).error(),
              "oauth state lock poisoned");
    EXPECT_EQ(finish().get().error(), "oauth state lock poisoned");
    EXPECT_EQ(f.call("oauth_cancel_cmd").value(), nullptr);
}

TEST(CallbackPage, EscapesWhatItShows) {
    const std::string page = callback_response("a<b", "x & \"y\" <i>'z'</i>");
    EXPECT_NE(page.find("<title>a&lt;b</title>"), std::string::npos) << page;
    // The ampersand of the input becomes "&amp;" once, and those belonging to the new entities are
    // not escaped a second time.
    EXPECT_NE(page.find("<p>x &amp; &quot;y&quot; &lt;i&gt;&#39;z&#39;&lt;/i&gt;</p>"),
              std::string::npos)
        << page;
}

TEST(CallbackPage, IsACompleteDocumentWithTheFixedStyle) {
    // Fixes the page byte for byte. The length counts the whole body, with the title in it twice
    // and the message once, so a change to markup or style usually needs a new number here.
    EXPECT_EQ(
        callback_response("T", "M"),
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 395\r\n"
        "Connection: close\r\n\r\n"
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>T</title><style>"
        "body{font-family:system-ui,sans-serif;background:#080B14;color:#F7FAFF;display:flex;"
        "align-items:center;justify-content:center;min-height:100vh;margin:0}"
        ".c{text-align:center;max-width:28rem;padding:2rem}h1{font-size:1.25rem}"
        "p{color:#C3CEE3}</style></head><body><div class=\"c\"><h1>T</h1><p>M</p></div>"
        "</body></html>");
}

} // namespace
} // namespace kestrovan::app
