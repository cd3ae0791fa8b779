/*
 * Serves the user interface and its command channel over HTTP on the loopback address. Each
 * request first passes a handler that sets the security headers and asks for the token on /ipc/
 * and /bridge/ paths; pages and assets load without it. Commands, tray clicks and window closes
 * run on the serial executor while the HTTP thread waits for their result, and events flow from a
 * shell subscription into a stream that stays open. The server must be bound before it serves.
 */
#include "bridge_server.hpp"

#include "bridge_shell.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/page_message.hpp"
#include "kestrovan/base64url.hpp"
#include "kestrovan/json_text.hpp"
#include "kestrovan/platform/webui.hpp"
#include "kestrovan/random.hpp"
#include "serial_executor.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <httplib.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::platform {

namespace {

constexpr std::string_view kTokenHeader = "X-Kestrovan-Token";
// Event streams send a comment this often so that a closed page is noticed.
constexpr std::chrono::seconds kKeepAlive{15};

// substr cuts the count to the text's length, so a text shorter than the prefix just compares
// unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void set_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw,
    // so an odd string in an answer still goes out.
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void bad_request(httplib::Response& res, std::string_view why) {
    set_json(res, 400, {{"err", why}});
}

// The JSON object body of a hook request, or nullopt.
std::optional<nlohmann::json> json_object(const httplib::Request& req) {
    // The depth-limited reader, as for page envelopes.
    auto body = json_text::parse(req.body);
    if (!body || !body->is_object()) {
        return std::nullopt;
    }
    return std::move(*body);
}

} // namespace

// An empty expected token matches nothing; without that test a request with no token at all would
// match it.
bool token_matches(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size() || expected.empty()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // OR keeps each differing bit once it is set, so diff ends as 0 only when all the bytes
        // are equal.
        diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    }
    // The loop never exits early, so the time does not depend on where the
    // first difference is.
    return diff == 0;
}

std::string make_bridge_token() {
    std::array<std::uint8_t, 32> bytes{};
    random::fill(bytes);
    // The base64url alphabet has no '+' or '/', so the token can travel in a query, where '+'
    // would be read as a space.
    auto token = base64url::encode(bytes);
    bytes.fill(0);
    return token;
}

// The application, shell and executor are borrowed and must outlive this object. The route
// handlers hold its address, so it must stay in one place; BridgeServer keeps it behind a pointer.
struct BridgeServer::Impl {
    app::Application& app;
    BridgeShell& shell;
    SerialExecutor& executor;
    std::string token;
    BridgeOptions options;
    httplib::Server server;

    Impl(app::Application& a, BridgeShell& s, SerialExecutor& e, std::string t, BridgeOptions o)
        : app(a), shell(s), executor(e), token(std::move(t)), options(std::move(o)) {
        routes();
    }

    // The header goes first, and the query is looked at only when the header is empty and the path
    // is exactly /ipc/events. With neither present the token is empty, which token_matches
    // refuses.
    bool authorized(const httplib::Request& req) const {
        auto presented = req.get_header_value(std::string(kTokenHeader));
        if (presented.empty() && req.path == "/ipc/events") {
            // EventSource cannot set headers: event streams may carry it in the query.
            presented = req.get_param_value("token");
        }
        return token_matches(presented, token);
    }

    void routes() {
        // Streams hold a thread each for as long as a page is open.
        server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        // 8 MiB; the library itself refuses larger bodies, before a handler parses them.
        server.set_payload_max_length(std::size_t{8} * 1024 * 1024);

        // Runs before any route, so even the 401 answer carries these headers.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Content-Security-Policy", std::string(content_security_policy()));
            res.set_header("X-Content-Type-Options", "nosniff");
            // The page address carries the token: never send it elsewhere.
            res.set_header("Referrer-Policy", "no-referrer");
            if ((starts_with(req.path, "/ipc/") || starts_with(req.path, "/bridge/")) &&
                !authorized(req)) {
                set_json(res, 401, {{"err", "unauthorized"}});
                // Handled ends the request here, so no route sees one that failed the check.
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        server.Post("/ipc/invoke", [this](const httplib::Request& req, httplib::Response& res) {
            invoke(req, res);
        });
        server.Get("/ipc/events", [this](const httplib::Request& req, httplib::Response& res) {
            events(req, res);
        });
        server.Get("/bridge/state", [this](const httplib::Request&, httplib::Response& res) {
            set_json(res, 200, shell.state_json());
        });
        server.Post("/bridge/tray-click",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        auto body = json_object(req);
                        if (!body || !body->contains("id") || !(*body)["id"].is_string()) {
                            return bad_request(res, "expected {\"id\": TEXT}");
                        }
                        auto id = (*body)["id"].get<std::string>();
                        // The lambda may capture by reference because run hands back its result,
                        // so this frame is still alive when it executes.
                        bool had_tray = executor.run([&] { return shell.tray_click(id); });
                        if (!had_tray) {
                            // 409 tells a valid click with no tray to receive it from a malformed
                            // request, which gets 400.
                            return set_json(res, 409, {{"err", "no tray icon"}});
                        }
                        set_json(res, 200, nlohmann::ordered_json::object());
                    });
        server.Post("/bridge/window-close",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        auto body = json_object(req);
                        if (!body || !body->contains("window") || !(*body)["window"].is_string()) {
                            return bad_request(res, "expected {\"window\": LABEL}");
                        }
                        auto label = (*body)["window"].get<std::string>();
                        bool closed = executor.run([&] { return shell.request_close(label); });
                        // A close that did not happen is still a 200; the caller has to read the
                        // flag.
                        set_json(res, 200, {{"closed", closed}});
                    });
        // Routes are tried in the order they were added, so this catch-all must stay last among
        // the GET routes or it would hide /ipc/events and /bridge/state.
        server.Get(".*",
                   [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
    }

    // Only a message that cannot be parsed gives 400. A command that fails answers with 200 and an
    // "err" member, one that succeeds with "ok", so the page must look at the body and not at the
    // status.
    void invoke(const httplib::Request& req, httplib::Response& res) {
        auto message = app::parse_page_message(req.body);
        if (!message) {
            return bad_request(res, message.error());
        }
        // Taken before the message is moved into the task below.
        auto window = message->window.value_or("main");
        // Shared, because the reply callback may be called after the posted task has returned, and
        // because copies of the callback must all reach the same promise.
        auto done = std::make_shared<std::promise<app::CommandResult>>();
        auto outcome = done->get_future();
        // dispatch replies exactly once, from here or from the async command's worker.
        executor.post([this, message = std::move(*message), window, done] {
            app.dispatch(message.cmd, message.args, window,
                         [done](app::CommandResult result) { done->set_value(std::move(result)); });
        });
        // Blocks this HTTP thread and not the executor, which has to stay free to run the task.
        auto result = outcome.get(); // the async command replies from its worker
        nlohmann::ordered_json answer;
        if (result) {
            answer["ok"] = std::move(*result);
        } else {
            answer["err"] = std::move(result.error());
        }
        set_json(res, 200, answer);
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        std::string label = req.has_param("window") ? req.get_param_value("window") : "main";
        // Subscribed before the response starts, so events raised while the headers go out are
        // already collected.
        auto sub = shell.subscribe(label);
        // The provider is called again and again for one stream; the shared flag lets it remember
        // that the greeting has gone out.
        auto greeted = std::make_shared<bool>(false);
        res.set_header("Cache-Control", "no-cache");
        // The provider and the release callback both hold the subscription, which keeps it alive
        // for the whole stream. The release callback runs when the stream ends, whether finished
        // or broken off, and gives the subscription back to the shell.
        res.set_chunked_content_provider(
            "text/event-stream",
            [sub, greeted](std::size_t, httplib::DataSink& sink) {
                if (!*greeted) {
                    // Sent once the subscription exists: a client that reads
                    // it knows no later event will be missed.
                    *greeted = true;
                    std::string_view hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                // Waits for at most the keep-alive time, so a quiet stream still comes round to
                // write something.
                auto frames = sub->take(kKeepAlive);
                if (sub->closed()) {
                    sink.done();
                    return true;
                }
                if (frames.empty()) {
                    // A line that starts with a colon is a comment in an event stream, so the page
                    // sees no event. A write that fails shows that the page has gone.
                    std::string_view ping = ": keep-alive\n\n";
                    return sink.write(ping.data(), ping.size());
                }
                for (const auto& frame : frames) {
                    if (!sink.write(frame.data(), frame.size())) {
                        // False ends the stream, and the frames not yet written are dropped with
                        // it.
                        return false;
                    }
                }
                return true;
            },
            [this, sub](bool) { shell.unsubscribe(sub); });
    }

    void page(const httplib::Request& req, httplib::Response& res) {
        // Reached by requests that hold the token but match no route, such as GET /ipc/other. They
        // get a JSON error and not a page.
        if (starts_with(req.path, "/ipc/") || starts_with(req.path, "/bridge/")) {
            return set_json(res, 404, {{"err", "not found"}});
        }
        // With a directory set, the built-in assets are not consulted, not even for a file the
        // directory lacks.
        if (options.ui_dir) {
            auto content = read_ui_file(*options.ui_dir, req.path);
            if (!content) {
                res.status = 404;
                return res.set_content("not found", "text/plain; charset=utf-8");
            }
            // The type is chosen from the relative path, with index.html standing in where the
            // request gives none.
            auto rel = ui_relative_path(req.path).value_or("index.html");
            return res.set_content(*content, std::string(mime_type_for(rel)));
        }
        auto asset = find_ui_asset(req.path);
        if (!asset) {
            res.status = 404;
            return res.set_content("not found", "text/plain; charset=utf-8");
        }
        // The size is passed along because an asset may hold NUL bytes, where a C string would
        // end.
        res.set_content(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size(),
                        std::string(asset->mime));
    }
};

BridgeServer::BridgeServer(app::Application& app, BridgeShell& shell, SerialExecutor& executor,
                           std::string token, BridgeOptions options)
    : impl_(std::make_unique<Impl>(app, shell, executor, std::move(token), std::move(options))) {}

BridgeServer::~BridgeServer() = default;

// Port 0 lets the system choose, so callers must use the returned port and not the one in the
// options. The address is the loopback one in both cases, which keeps other machines from
// connecting.
std::expected<int, std::string> BridgeServer::bind() {
    int port = impl_->options.port;
    if (port == 0) {
        port = impl_->server.bind_to_any_port("127.0.0.1");
        if (port < 0) {
            return std::unexpected(std::string("cannot listen on 127.0.0.1"));
        }
        return port;
    }
    if (!impl_->server.bind_to_port("127.0.0.1", port)) {
        return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    return port;
}

// Blocks the calling thread until the server stops, so stop has to come from another thread.
bool BridgeServer::serve() {
    return impl_->server.listen_after_bind();
}

void BridgeServer::stop() {
    impl_->server.stop();
}

} // namespace kestrovan::platform
