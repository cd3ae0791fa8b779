// kestrovan-bridge as tools see it: the real executable over loopback HTTP.
#include "child_process.hpp"
#include "kestrovan/platform/webui.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts the bridge executable and takes the token, port and URL from the first line it prints, a
// JSON object; the methods then wrap its HTTP routes. If no line comes within 60 s, `port` stays 0
// and `token` empty, which a test can assert on before going further. When the object goes,
// ChildProcess kills a bridge that still runs.
class Bridge {
public:
    explicit Bridge(std::vector<std::string> extra_args = {})
        : process_(with_path(std::move(extra_args))) {
        auto line = process_.wait_stdout([](const std::string&) { return true; }, 60s);
        if (!line) {
            return;
        }
        auto hello = json::parse(*line);
        token = hello.at("token").get<std::string>();
        port = hello.at("port").get<int>();
        url = hello.at("url").get<std::string>();
    }

    httplib::Client client() const {
        httplib::Client cli("127.0.0.1", port);
        // The 60 s also bound the silence between two events of a stream, since EventStream uses a
        // client from here.
        cli.set_read_timeout(60, 0);
        return cli;
    }
    httplib::Headers auth() const { return {{"X-Kestrovan-Token", token}}; }

    // Returns the bridge's own {"ok": ...} or {"err": ...}. If the request fails, the result is
    // {"http": status}, with 0 for no response at all, so a comparison in a test fails and prints
    // the reason.
    json invoke(const std::string& cmd, const json& args, const std::string& window = "main") {
        auto res = client().Post("/ipc/invoke", auth(),
                                 json{{"cmd", cmd}, {"args", args}, {"window", window}}.dump(),
                                 "application/json");
        if (!res || res->status != 200) {
            return json{{"http", res ? res->status : 0}};
        }
        return json::parse(res->body);
    }

    json state() {
        auto res = client().Get("/bridge/state", auth());
        return res && res->status == 200 ? json::parse(res->body) : json();
    }

    std::string token;
    int port = 0;
    std::string url;

    // The "Max core file size" line of the bridge's resource limits.
    std::string core_limit() const {
        // The kernel's view of the running process, so it includes limits the bridge set for
        // itself after it started. The result is empty if the file or the line is missing.
        std::ifstream in("/proc/" + std::to_string(process_.pid()) + "/limits");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("Max core file size"))
                return line;
        return {};
    }

private:
    static std::vector<std::string> with_path(std::vector<std::string> args) {
        // ChildProcess runs argv[0], so the program's path goes in front of the options.
        args.insert(args.begin(), KESTROVAN_BRIDGE_PATH);
        return args;
    }

    kestrovan::testing::ChildProcess process_;
};

// One page's event stream, read on a background thread.
class EventStream {
public:
    // The Get does not return while the stream is open, hence the thread. It starts in the
    // constructor's body, when mutex_, cv_ and text_, which are declared after reader_, already
    // exist.
    EventStream(const Bridge& bridge, const std::string& label) : client_(bridge.client()) {
        reader_ =
            std::thread([this, path = "/ipc/events?window=" + label + "&token=" + bridge.token] {
                client_.Get(path, [this](const char* data, std::size_t n) {
                    std::lock_guard lock(mutex_);
                    text_.append(data, n);
                    cv_.notify_all();
                    return true;
                });
            });
    }
    ~EventStream() {
        // Stopping the client makes the blocked Get return; joining first would wait until the
        // bridge ended the stream.
        client_.stop();
        reader_.join();
    }

    // Waits until the received text contains `needle`.
    bool wait_for(const std::string& needle) {
        std::unique_lock lock(mutex_);
        // text_ is never cut, so an event that arrived before this call counts too.
        return cv_.wait_for(lock, 60s, [&] { return text_.find(needle) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    httplib::Client client_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
};

json toast_payload(const std::string& request_id) {
    return {{"item", {{"request_id", request_id}}},
            {"extraCount", 0},
            {"origin", "http://127.0.0.1:9"},
            {"deviceId", "dev-1"},
            {"profileId", "prof-1"},
            {"hostInstance", "host-1"},
            {"approvalMethod", "simple"},
            {"quietMinutes", 0}};
}

TEST(Bridge, CoreDumpsAreOffUnlessAskedForToDebug) {
    // A soft limit the bridge inherits from this test, so that "allow" shows.
    rlimit inherited{};
    // Resource limits pass to child processes, so the bridge starts out with the one set here.
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &inherited), 0);
    // Gives 1048576 where the hard limit is higher or unlimited; a smaller hard limit wins, since
    // the soft limit cannot exceed it.
    inherited.rlim_cur = std::min<rlim_t>(1 << 20, inherited.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &inherited), 0);
    {
        Bridge bridge;
        ASSERT_NE(bridge.port, 0);
        // The two zeros are the soft and the hard limit. With only the soft one at 0 the bridge
        // could raise it again up to the hard one.
        EXPECT_TRUE(std::regex_match(bridge.core_limit(),
                                     std::regex(R"(Max core file size +0 +0 +bytes *)")))
            << bridge.core_limit();
    }
    Bridge debugging({"--core-dumps", "allow"});
    ASSERT_NE(debugging.port, 0);
    // Only the soft limit is compared, as a number such as 1048576; whatever the hard limit prints
    // falls under the closing `.*`.
    EXPECT_TRUE(std::regex_match(
        debugging.core_limit(),
        std::regex("Max core file size +" + std::to_string(inherited.rlim_cur) + " .*")))
        << debugging.core_limit();
}

TEST(Bridge, EveryIpcAndBridgeRouteRefusesAMissingOrWrongToken) {
    Bridge bridge;
    ASSERT_FALSE(bridge.token.empty());
    std::string wrong = bridge.token;
    // Changes the last character only, so the wrong token has the right length. back() needs the
    // non-empty token asserted above.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    struct Route {
        std::string method, path, body;
    };
    // The unknown path is expected to give 401 like the others, which means the token is checked
    // before the path is looked up.
    const std::vector<Route> routes = {
        {"POST", "/ipc/invoke", R"({"cmd":"load_session","args":{}})"},
        {"GET", "/ipc/events?window=main", ""},
        {"GET", "/bridge/state", ""},
        {"POST", "/bridge/tray-click", R"({"id":"quit"})"},
        {"POST", "/bridge/window-close", R"({"window":"main"})"},
        {"GET", "/ipc/anything-else", ""},
    };
    auto cli = bridge.client();
    for (const auto& r : routes) {
        // No token, one wrong character, and the right token with one character more: with six
        // routes that makes 18 requests. The third would pass a check that compared only as many
        // characters as the token has.
        for (const auto& headers :
             {httplib::Headers{}, httplib::Headers{{"X-Kestrovan-Token", wrong}},
              httplib::Headers{{"X-Kestrovan-Token", bridge.token + "x"}}}) {
            auto res = r.method == "GET" ? cli.Get(r.path, headers)
                                         : cli.Post(r.path, headers, r.body, "application/json");
            ASSERT_TRUE(res) << r.path;
            EXPECT_EQ(res->status, 401) << r.method << " " << r.path;
        }
    }
    // The query form is accepted for event streams only.
    auto res = cli.Get("/bridge/state?token=" + bridge.token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // Nothing ran: the refused quit and close left the app as it was.
    auto state = bridge.state();
    // Had they been let through, the tray click would have set exit_code and the window close
    // would have hidden the main window.
    EXPECT_TRUE(state["exit_code"].is_null());
    EXPECT_TRUE(state["windows"]["main"]["visible"].get<bool>());
}

TEST(Bridge, InvokeRunsARealCommandAndReportsErrorsAsText) {
    Bridge bridge;
    auto session = bridge.invoke("load_session", json::object());
    ASSERT_TRUE(session.contains("ok")) << session.dump();
    const auto& bundle = session["ok"];
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so the list is alphabetical, and a field added to
    // the bundle makes the comparison fail.
    for (auto it = bundle.begin(); it != bundle.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"device", "has_device_key", "has_device_token",
                                              "has_user_token", "origin"}));
    EXPECT_FALSE(bundle["has_device_key"].get<bool>());

    // A command that fails still answers 200 with `err`; invoke would have turned another status
    // into `http`.
    EXPECT_EQ(bridge.invoke("no_such_command", json::object()),
              (json{{"err", "unknown command: no_such_command"}}));

    auto missing = bridge.invoke("list_pending", json::object());
    ASSERT_TRUE(missing.contains("err")) << missing.dump();
    EXPECT_NE(missing["err"].get<std::string>().find("origin"), std::string::npos);

    auto cli = bridge.client();
    // Malformed requests get 400 instead of an `err`: no JSON, no object, no `cmd`, an `args` that
    // is no object, a `cmd` that is no string.
    for (const std::string body : {"not json", "[]", R"({"args":{}})",
                                   R"({"cmd":"load_session","args":[]})", R"({"cmd":7})"}) {
        auto res = cli.Post("/ipc/invoke", bridge.auth(), body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
    }
}

TEST(Bridge, EventsReachAllPagesOrOnlyTheTargetLabel) {
    Bridge bridge;
    EventStream main(bridge, "main");
    EventStream toast(bridge, "approval-toast");
    // Both pages have to be connected before the first command, or the payload event could go out
    // with nobody listening.
    ASSERT_TRUE(main.wait_for(": connected"));
    ASSERT_TRUE(toast.wait_for(": connected"));

    ASSERT_EQ(bridge.invoke("approval_toast_show", {{"payload", toast_payload("req-1")}}),
              (json{{"ok", nullptr}}));
    // The shell placed the toast on the simulated 1920x1080 monitor: its
    // card 16 px from the right edge and 52 below the top, inside the 16 px
    // band in which the page draws the card's shadow. (Once decided, the
    // toast of a signed-out app leaves with the next poll.)
    auto toast_window = bridge.state()["windows"]["approval-toast"];
    // x comes to 1488 and y, on the next line, to 36; both are the window's corner, which lies
    // outside the visible card by the shadow band.
    EXPECT_EQ(toast_window["x"], 1920 - 400 - 16 - 16);
    EXPECT_EQ(toast_window["y"], 52 - 16);
    EXPECT_TRUE(toast_window["visible"].get<bool>());
    ASSERT_EQ(
        bridge.invoke("approval_toast_done", {{"requestId", "req-1"}, {"decision", "approved"}}),
        (json{{"ok", nullptr}}));

    // Once the later "done" event is here, the events sent before it are in the text as well, so
    // the check that `main` got no payload does not depend on timing.
    ASSERT_TRUE(toast.wait_for("event: approval-toast-done"));
    ASSERT_TRUE(main.wait_for("event: approval-toast-done"));
    auto toast_text = toast.text();
    // `item` comes first although the object sent has its keys sorted, with `approvalMethod` in
    // front: the bridge writes the event in an order of its own.
    EXPECT_NE(toast_text.find(
                  "event: approval-toast-payload\ndata: {\"item\":{\"request_id\":\"req-1\"}"),
              std::string::npos)
        << toast_text;
    EXPECT_NE(main.text().find("data: {\"decision\":\"approved\",\"requestId\":\"req-1\"}"),
              std::string::npos)
        << main.text();
    // The payload event went to the toast only, and it came before "done".
    EXPECT_EQ(main.text().find("approval-toast-payload"), std::string::npos);
}

TEST(Bridge, TrayClicksAndWindowClosesGoThroughTheTray) {
    Bridge bridge;
    auto cli = bridge.client();
    auto post = [&](const std::string& path, const json& body) {
        auto res = cli.Post(path, bridge.auth(), body.dump(), "application/json");
        return res ? res->status : 0;
    };
    auto tray = bridge.state()["tray"];
    ASSERT_TRUE(tray.is_object());
    EXPECT_EQ(tray["tooltip"], "Kestrovan Desktop · no pending approvals");
    EXPECT_EQ(tray["menu"][0], (json{{"id", "show"},
                                     {"text", "Open Kestrovan Desktop"},
                                     {"enabled", true},
                                     {"children", json::array()}}));

    // Closing the main window only hides it once the tray exists ...
    ASSERT_EQ(post("/bridge/window-close", {{"window", "main"}}), 200);
    EXPECT_FALSE(bridge.state()["windows"]["main"]["visible"].get<bool>());
    // ... and the tray's "show" entry brings it back.
    ASSERT_EQ(post("/bridge/tray-click", {{"id", "show"}}), 200);
    auto main = bridge.state()["windows"]["main"];
    EXPECT_TRUE(main["visible"].get<bool>());
    EXPECT_TRUE(main["focused"].get<bool>());

    EXPECT_EQ(post("/bridge/tray-click", {{"nope", 1}}), 400);
    ASSERT_EQ(post("/bridge/tray-click", {{"id", "quit"}}), 200);
    // The bridge still answers after "quit": it records the exit code instead of ending.
    EXPECT_EQ(bridge.state()["exit_code"], 0);
}

TEST(Bridge, PagesCarryTheContentSecurityPolicy) {
    Bridge bridge;
    auto cli = bridge.client();
    // The requests carry no header, and the made-up token in the second path changes nothing:
    // unlike the routes above, pages are served without a valid token.
    for (const std::string path : {"/", "/?token=x&window=approval-toast", "/index.html"}) {
        auto res = cli.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                  kestrovan::platform::content_security_policy());
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(res->body.find("<html"), std::string::npos);
    }
    auto missing = cli.Get("/../../etc/passwd");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

} // namespace
