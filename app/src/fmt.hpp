#pragma once
// Minimal "{}" text formatting (the standard <format> is not available with
// the project's compiler): each "{}" takes the next argument in turn.
#include <concepts>
#include <string>
#include <string_view>

namespace kestrovan::app {

namespace detail {
inline void append_text(std::string& out, std::string_view s) {
    out.append(s);
}
inline void append_text(std::string& out, const char* s) {
    out.append(s);
}
inline void append_text(std::string& out, const std::string& s) {
    out.append(s);
}
inline void append_text(std::string& out, bool b) {
    out.append(b ? "true" : "false");
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void append_text(std::string& out, T n) {
    out.append(std::to_string(n));
}
} // namespace detail

template <class... Args> std::string fmt(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    auto next = [&](const auto& arg) {
        auto pos = pattern.find("{}");
        if (pos == std::string_view::npos)
            return;
        out.append(pattern.substr(0, pos));
        detail::append_text(out, arg);
        pattern.remove_prefix(pos + 2);
    };
    (next(args), ...);
    out.append(pattern);
    return out;
}

} // namespace kestrovan::app
