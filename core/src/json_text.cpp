#include "kestrovan/json_text.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrovan::json_text {

std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return i;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

std::size_t depth_of(const nlohmann::json& value) {
    // Iterative: a value built in memory has no depth bound of its own.
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, above] = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        deepest = std::max(deepest, above + 1);
        for (const auto& child : *node)
            pending.emplace_back(&child, above + 1);
    }
    return deepest;
}

std::string too_deep_text(std::size_t offset) {
    return "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels at byte " +
           std::to_string(offset + 1);
}

std::string error_text(const nlohmann::json::exception& e) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
        return "invalid JSON at byte " + std::to_string(parse->byte);
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&e))
        return "invalid JSON: number out of range";
    if (dynamic_cast<const nlohmann::json::type_error*>(&e))
        return "invalid JSON: wrong value type";
    return "invalid JSON";
}

std::expected<nlohmann::json, std::string>
parse(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
    // The parser takes a raw NUL for the end of the input and would accept
    // the value before it; the rest of the text would be lost on a rewrite,
    // and the depth scan and number checks would judge bytes it never read.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected("invalid JSON at byte " + std::to_string(nul + 1) + ": NUL byte");
    if (const auto deep = too_deep_at(text))
        return std::unexpected(too_deep_text(*deep));
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(error_text(e));
    } catch (const std::exception&) {
        return std::unexpected(std::string("invalid JSON"));
    }
}

} // namespace kestrovan::json_text
