#pragma once
// The "empty or blank counts as absent" rule shared by the commands.
#include "kestrovan/text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::app {

inline bool is_blank(std::string_view value) {
    return text::trim(value).empty();
}

// None for an absent, empty or blank value; otherwise the value unchanged.
inline std::optional<std::string> non_blank(const std::optional<std::string>& value) {
    if (!value || is_blank(*value))
        return std::nullopt;
    return value;
}

} // namespace kestrovan::app
