#pragma once
// The loopback HTTP server of the browser bridge: UI files, the command
// endpoint, event streams and the test hooks, behind one random token.
#include "bridge_shell.hpp"
#include "kestrovan/app/application.hpp"
#include "serial_executor.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrovan::platform {

struct BridgeOptions {
    int port = 0; // 0 = any free port
    std::optional<std::filesystem::path> ui_dir;
};

// Constant-time comparison of a presented token with the expected one.
bool token_matches(std::string_view presented, std::string_view expected);

// A fresh token: 32 random bytes in base64url.
std::string make_bridge_token();

class BridgeServer {
public:
    BridgeServer(app::Application& app, BridgeShell& shell, SerialExecutor& executor,
                 std::string token, BridgeOptions options);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Binds 127.0.0.1 and returns the port, or an error text.
    std::expected<int, std::string> bind();
    // Serves until stop(); returns false when the server could not run.
    bool serve();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrovan::platform
