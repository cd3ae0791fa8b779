// kestrovan-bridge: the application core and the web UI served to an ordinary
// browser over loopback HTTP, for development and end-to-end tests. Never
// installed and never started by the app.
#include "bridge_server.hpp"
#include "bridge_shell.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/core_dumps.hpp"
#include "kestrovan/app/http_transports.hpp"
#include "kestrovan/app/local_presence.hpp"
#include "kestrovan/app/memory_keychain.hpp"
#include "kestrovan/app/platform.hpp"
#include "kestrovan/platform/polkit_presence.hpp"
#include "kestrovan/platform/secret_service_keychain.hpp"
#include "kestrovan/platform/webui.hpp"
#include "serial_executor.hpp"

#include <charconv>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

using namespace kestrovan;

// The defaults use neither the system keychain nor a system presence prompt, so a run without
// options needs no desktop services.
struct Options {
    platform::BridgeOptions server;
    std::string keychain = "memory";
    std::string presence = "unavailable";
    bool core_dumps = false; // only for debugging a crash of the bridge itself
};

constexpr std::string_view kUsage =
    "usage: kestrovan-bridge [--port N] [--keychain memory|system]\n"
    "                        [--presence approve|deny|unavailable|system] [--ui-dir DIR]\n"
    "                        [--core-dumps allow|forbid]\n";

// Returns the options or an error text; an empty text means that help was asked for. When an
// option is repeated, the last value wins.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options opts;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return std::unexpected(std::string());
        }
        // Every option other than help takes a value, so this test comes before the name is looked
        // at.
        if (i + 1 >= argc) {
            return std::unexpected("missing value for " + std::string(arg));
        }
        std::string_view value = argv[++i];
        if (arg == "--port") {
            int port = -1;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            // The whole value must be a number: "80x" stops before its end, an empty value sets
            // ec, and "70000" parses but is out of range. 0 passes and lets the system pick a
            // port.
            if (ec != std::errc() || end != value.data() + value.size() || port < 0 ||
                port > 65535) {
                return std::unexpected("invalid port: " + std::string(value));
            }
            opts.server.port = port;
        } else if (arg == "--keychain") {
            if (value != "memory" && value != "system") {
                return std::unexpected("invalid keychain: " + std::string(value));
            }
            opts.keychain = value;
        } else if (arg == "--presence") {
            if (value != "approve" && value != "deny" && value != "unavailable" &&
                value != "system") {
                return std::unexpected("invalid presence: " + std::string(value));
            }
            opts.presence = value;
        } else if (arg == "--core-dumps") {
            if (value != "allow" && value != "forbid") {
                return std::unexpected("invalid core-dumps: " + std::string(value));
            }
            opts.core_dumps = value == "allow";
        } else if (arg == "--ui-dir") {
            opts.server.ui_dir = std::filesystem::path(value);
        } else {
            return std::unexpected("unknown option: " + std::string(arg));
        }
    }
    return opts;
}

} // namespace

// Builds the parts in dependency order, runs the setup, then serves on this thread until the
// server stops. Locals end in reverse order, so the order of the declarations below is part of the
// shutdown. Exit codes are 0 for help or a normal stop, 1 when the server fails and 2 for bad
// options.
int main(int argc, char** argv) {
    auto opts = parse_options(argc, argv);
    if (!opts) {
        // Help has no error text, so it prints the usage alone and returns 0.
        if (!opts.error().empty()) {
            std::cerr << "kestrovan-bridge: " << opts.error() << "\n";
        }
        std::cerr << kUsage;
        return opts.error().empty() ? 0 : 2;
    }
    // The session cache holds the device key and tokens: a crash must not
    // write them to disk unless core dumps were asked for to debug one.
    if (!opts->core_dumps) {
        // A failure here is only reported, and the bridge starts all the same.
        if (auto forbidden = app::forbid_core_dumps(); !forbidden) {
            std::cerr << "kestrovan-bridge: " << forbidden.error() << "\n";
        }
    }

    // The keychain, presence, transports and shell are declared before the application that is
    // built on them, so they outlive it.
    std::unique_ptr<app::Keychain> keychain;
    if (opts->keychain == "system") {
        keychain = std::make_unique<platform::SecretServiceKeychain>();
    } else {
        keychain = std::make_unique<app::MemoryKeychain>();
    }
    std::unique_ptr<app::LocalPresence> presence;
    if (opts->presence == "system") {
        presence = std::make_unique<platform::PolkitPresence>();
    } else {
        // parse_options() has let through only four values and "system" is handled above, so the
        // last branch stands for "unavailable".
        auto answer = opts->presence == "approve" ? app::FixedPresence::Answer::Approve
                      : opts->presence == "deny"  ? app::FixedPresence::Answer::Deny
                                                  : app::FixedPresence::Answer::Unavailable;
        presence = std::make_unique<app::FixedPresence>(answer);
    }
    app::HttpTransports transports;
    platform::BridgeShell shell;
    app::Application application(app::Platform{*keychain, shell, transports, *presence});
    // Declared after the application and the shell, so its thread is joined before they are
    // destroyed. Tasks still queued at that point run first and may use both.
    platform::SerialExecutor executor;
    shell.set_main_runner(
        [&executor](std::function<void()> task) { executor.post(std::move(task)); });
    // Declared after the executor, so it ends first: nothing posts to a
    // stopped executor.
    struct DetachRunner {
        platform::BridgeShell& shell;
        ~DetachRunner() { shell.set_main_runner(nullptr); }
    } detach_runner{shell};

    // Comes before setup(), so the "main" record already exists when the core starts.
    shell.open_main_window();
    // Runs on the executor thread, the bridge's main thread, and waits for it to finish; an
    // exception from setup() is rethrown here.
    executor.run([&] { application.setup(); });

    auto token = platform::make_bridge_token();
    platform::BridgeServer server(application, shell, executor, token, opts->server);
    // Binding comes before the greeting because with port 0 the real port is known only now.
    auto port = server.bind();
    if (!port) {
        std::cerr << "kestrovan-bridge: " << port.error() << "\n";
        return 1;
    }
    nlohmann::ordered_json hello;
    hello["url"] = "http://127.0.0.1:" + std::to_string(*port) + "/?token=" + token;
    hello["token"] = token;
    hello["port"] = *port;
    // The flush matters when stdout is a pipe: serve() blocks next, and a buffered line would
    // leave the waiting tool stuck. Messages for people go to stderr, so this function writes
    // nothing but this one JSON line to stdout.
    std::cout << hello.dump() << '\n' << std::flush; // tools wait for this line
    std::cerr << "kestrovan-bridge: serving the UI from "
              << (opts->server.ui_dir ? opts->server.ui_dir->string()
                                      : "the embedded " + std::string(platform::ui_assets_origin()))
              << " on http://127.0.0.1:" << *port << "/\n";

    // Blocks until stop(). On either result the return ends the locals: first the server, then the
    // runner link, then the executor.
    if (!server.serve()) {
        std::cerr << "kestrovan-bridge: the server stopped unexpectedly\n";
        return 1;
    }
    return 0;
}
