#pragma once

#include <optional>
#include <ostream>

namespace kestrovan::platform {

// Answers --help and --version before anything else starts, so that neither
// needs a display or a keyring. Returns the exit status when one of them was
// asked for; other arguments are left to GTK.
std::optional<int> answer_info_options(int argc, char** argv, std::ostream& out);

} // namespace kestrovan::platform
