/*
 * Writes one-line messages to stderr; the fatal path prints through the same routine and then
 * aborts, so it does not return to its caller.
 */
#include "kestrovan/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrovan {

void diagnose(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void fatal(std::string_view what) {
    diagnose("kestrovan: fatal: ", what);
    std::abort();
}

} // namespace kestrovan
