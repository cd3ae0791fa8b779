#pragma once
// Standard-error output of the product: one diagnostic line, and the fatal
// error that ends the process when it cannot go on (a library that cannot be
// set up, a thread that cannot start). Never give them secrets.
#include <string_view>

namespace kestrovan {

// Writes `prefix`, `text` and a line feed to standard error in one write, so
// lines from different threads do not interleave.
void diagnose(std::string_view prefix, std::string_view text = {});

// Writes "kestrovan: fatal: " and `what` as one line, then aborts.
[[noreturn]] void fatal(std::string_view what);

} // namespace kestrovan
