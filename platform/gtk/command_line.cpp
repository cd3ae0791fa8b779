/*
 * Scans the command line for the two options that only print text, writes the answer to the
 * caller's stream and gives exit status 0, or gives no value so that start-up goes on.
 */
#include "command_line.hpp"

#include <optional>
#include <ostream>
#include <string_view>

namespace kestrovan::platform {

namespace {

// Set by the build from the project version.
constexpr std::string_view kVersion = KESTROVAN_VERSION;

constexpr std::string_view kHelp =
    "Usage: kestrovan-desktop [--help | --version | --autostart]\n"
    "Approve or deny the requests of your AI tools that the Kestrovan broker holds,\n"
    "signed with this computer's device key.\n"
    "\n"
    "  -h, --help      print this help and exit\n"
    "  -V, --version   print the version and exit\n"
    "  --autostart     start with the main window hidden when the tray can show it\n"
    "                  (the start-at-login entry uses it)\n"
    "\n"
    "Standard GTK options such as --display are accepted too. The session lives in\n"
    "the desktop's Secret Service keyring; see kestrovan-desktop(1).\n";

} // namespace

std::optional<int> answer_info_options(int argc, char** argv, std::ostream& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // What follows a bare "--" is not read as an option, so "-- --help" prints nothing here.
        // Before it, unknown arguments are skipped and the first match wins: "--autostart -V -h"
        // prints only the version.
        if (arg == "--") {
            break;
        }
        if (arg == "--help" || arg == "-h") {
            out << kHelp;
            return 0;
        }
        if (arg == "--version" || arg == "-V") {
            out << "kestrovan-desktop " << kVersion << "\n";
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace kestrovan::platform
