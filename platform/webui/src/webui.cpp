#include "kestrovan/platform/webui.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrovan::platform {

namespace detail {
// Defined in the generated ui_assets.cpp.
std::span<const UiAsset> embedded_assets();
std::string_view embedded_origin();
} // namespace detail

std::span<const UiAsset> ui_assets() {
    return detail::embedded_assets();
}

std::string_view ui_assets_origin() {
    return detail::embedded_origin();
}

std::optional<std::string> ui_relative_path(std::string_view request_path) {
    if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos) {
        request_path = request_path.substr(0, cut);
    }
    while (!request_path.empty() && request_path.front() == '/') {
        request_path.remove_prefix(1);
    }
    if (request_path.empty()) {
        return std::string("index.html");
    }
    if (request_path.find('\\') != std::string_view::npos ||
        request_path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string out;
    std::size_t start = 0;
    while (start <= request_path.size()) {
        auto end = request_path.find('/', start);
        if (end == std::string_view::npos) {
            end = request_path.size();
        }
        auto segment = request_path.substr(start, end - start);
        if (segment == "..") {
            return std::nullopt;
        }
        if (!segment.empty() && segment != ".") {
            if (!out.empty()) {
                out += '/';
            }
            out += segment;
        }
        start = end + 1;
    }
    if (out.empty()) {
        return std::string("index.html");
    }
    return out;
}

std::optional<std::string> read_ui_file(const std::filesystem::path& root,
                                        std::string_view request_path) {
    auto rel = ui_relative_path(request_path);
    if (!rel) {
        return std::nullopt;
    }
    std::error_code ec;
    auto base = std::filesystem::weakly_canonical(root, ec);
    if (ec) {
        return std::nullopt;
    }
    auto file = std::filesystem::weakly_canonical(base / *rel, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) {
        return std::nullopt;
    }
    // Symbolic links inside the folder must not lead out of it.
    auto [root_end, _] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (root_end != base.end()) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<UiAsset> find_ui_asset(std::string_view request_path) {
    auto path = ui_relative_path(request_path);
    if (!path) {
        return std::nullopt;
    }
    auto assets = ui_assets();
    auto it = std::lower_bound(assets.begin(), assets.end(), *path,
                               [](const UiAsset& a, const std::string& p) { return a.path < p; });
    if (it == assets.end() || it->path != *path) {
        return std::nullopt;
    }
    return *it;
}

std::string_view content_security_policy() {
    // Own origin by default; the Gravatar hosts for avatars; loopback http
    // and any https origin for frames; inline styles only. The page talks to
    // nothing but its own origin (the core's calls and events): the broker
    // and every token stay with the core, so a script that got into the page
    // has nowhere to send what it sees.
    return "default-src 'self'; "
           "img-src 'self' data: kestrovan: http://kestrovan.localhost https://kestrovan.localhost "
           "https://www.gravatar.com https://secure.gravatar.com; "
           "script-src 'self'; "
           "style-src 'self' 'unsafe-inline'; "
           "connect-src 'self'; "
           "frame-src 'self' http://127.0.0.1:* http://localhost:* https:; "
           "child-src 'self' http://127.0.0.1:* http://localhost:* https:";
}

} // namespace kestrovan::platform
