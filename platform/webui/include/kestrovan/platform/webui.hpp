#pragma once
// The web UI files compiled into the executables, and what every shell that
// serves them must agree on: the content-security policy and the file types.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan::platform {

struct UiAsset {
    std::string_view path; // relative, "/"-separated, e.g. "assets/index.js"
    std::string_view mime;
    std::span<const unsigned char> bytes;
};

// Every embedded file, sorted by path.
std::span<const UiAsset> ui_assets();

// Looks a request path up ("/" and "" mean "index.html"; a leading "/" and a
// query or fragment are ignored).
std::optional<UiAsset> find_ui_asset(std::string_view request_path);

// The normalised relative path for a request path, or nullopt when it could
// escape the UI folder (".." segments, backslashes, NUL bytes).
std::optional<std::string> ui_relative_path(std::string_view request_path);

// The content of a request path's file inside `root`, or nullopt when it
// is missing or lies outside the folder (also through symbolic links).
std::optional<std::string> read_ui_file(const std::filesystem::path& root,
                                        std::string_view request_path);

// Where the embedded files came from: "ui/dist" or "fallback".
std::string_view ui_assets_origin();

// The Content-Security-Policy header value sent with every page and file.
std::string_view content_security_policy();

// The MIME type for a file name by its extension.
std::string_view mime_type_for(std::string_view path);

} // namespace kestrovan::platform
