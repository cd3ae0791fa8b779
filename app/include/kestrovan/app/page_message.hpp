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

// Overwrites every text inside `value` (passwords, tokens, credentials a
// page sent) and empties it.
void wipe_texts(nlohmann::json& value);

struct PageMessage {
    std::string cmd;
    nlohmann::json args = nlohmann::json::object(); // absent or null args: {}
    std::optional<std::string> window;              // absent or null: none

    PageMessage() = default;
    PageMessage(const PageMessage&) = default;
    PageMessage(PageMessage&&) noexcept = default;
    PageMessage& operator=(const PageMessage&) = default;
    PageMessage& operator=(PageMessage&&) noexcept = default;
    // The arguments may hold secrets: their texts are wiped on release.
    ~PageMessage() {
        try {
            wipe_texts(args);
        } catch (...) {
            // Walking a parsed value throws nothing; a destructor must not either.
        }
    }
};

// The call in `text`, or the text that tells the page what is wrong with it.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

} // namespace kestrovan::app
