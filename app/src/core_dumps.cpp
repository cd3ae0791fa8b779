/*
 * Stops the process from leaving core dumps in two steps, returning the errno text of the first
 * that fails.
 */
#include "kestrovan/app/core_dumps.hpp"

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace kestrovan::app {

std::expected<void, std::string> forbid_core_dumps() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return std::unexpected(std::string("prctl(PR_SET_DUMPABLE): ") + std::strerror(errno));
    // Soft and hard limit together, so raising it again needs privilege.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        return std::unexpected(std::string("setrlimit(RLIMIT_CORE): ") + std::strerror(errno));
    return {};
}

} // namespace kestrovan::app
