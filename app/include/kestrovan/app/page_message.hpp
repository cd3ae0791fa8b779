#pragma once
// The envelope a page wraps each call in: {"cmd": NAME, "args": {...}}, and
// over the browser bridge optionally "window": LABEL. Both shells parse it
// here so that they refuse malformed calls with the same texts.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::app {

struct PageMessage {
    std::string cmd;
    nlohmann::json args = nlohmann::json::object(); // absent or null args: {}
    std::optional<std::string> window;              // absent or null: none
};

// The call in `text`, or the text that tells the page what is wrong with it.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

} // namespace kestrovan::app
