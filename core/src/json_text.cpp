#include "kestrovan/json_text.hpp"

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
