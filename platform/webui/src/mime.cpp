/*
 * Maps a file name to its MIME type by comparing its ending with a fixed table; the file itself is
 * never opened.
 */
#include "kestrovan/platform/webui.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace kestrovan::platform {

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    // The match is case-sensitive: "logo.PNG" gets the default type. No listed extension ends in
    // another one (".mjs" does not end in ".js"), so the table's order does not matter.
    for (const auto& [ext, mime] : types) {
        if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) {
            return mime;
        }
    }
    return "application/octet-stream";
}

} // namespace kestrovan::platform
