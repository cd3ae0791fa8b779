/*
 * Turns a JSON text into a `PageMessage` and offers a recursive wipe of the strings in a JSON
 * value. Parsing refuses deep nesting on the raw text, then demands an object with a text `cmd`;
 * `args` and `window` may be missing, and null counts as missing.
 */
#include "kestrovan/app/page_message.hpp"

#include "kestrovan/json_text.hpp"
#include "kestrovan/text.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::app {

void wipe_texts(nlohmann::json& value) {
    if (value.is_string()) {
        text::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        // Iterating an object yields its values, so member names are not wiped.
        for (auto& element : value) {
            wipe_texts(element);
        }
    }
}

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
    // The reader of every JSON text from outside: nesting beyond its limit is
    // refused before anything copies or walks the value.
    if (const auto deep = json_text::too_deep_at(text))
        return std::unexpected(json_text::too_deep_text(*deep));
    auto parsed = json_text::parse(text);
    if (!parsed) {
        return std::unexpected(std::string(R"(expected {"cmd": NAME, "args": {...}})"));
    }
    nlohmann::json& message = *parsed;
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        return std::unexpected(std::string(R"(expected {"cmd": NAME, "args": {...}})"));
    }
    PageMessage out;
    out.cmd = message["cmd"].get<std::string>();
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
        if (!it->is_object()) {
            return std::unexpected(std::string("args must be a JSON object"));
        }
        // Moved out of the parsed value, which is discarded on return, so a large `args` is not
        // copied.
        out.args = std::move(*it);
    }
    if (auto it = message.find("window"); it != message.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::unexpected(std::string("window must be a text"));
        }
        out.window = it->get<std::string>();
    }
    return out;
}

} // namespace kestrovan::app
