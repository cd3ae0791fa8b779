#include "command_line.hpp"
#include "desktop_app.hpp"
#include "kestrovan/app/core_dumps.hpp"

#include <iostream>

int main(int argc, char** argv) {
    // The session cache holds the device key and both tokens for the life of
    // the process: a crash must not write them to disk.
    if (auto forbidden = kestrovan::app::forbid_core_dumps(); !forbidden) {
        std::cerr << "kestrovan-desktop: " << forbidden.error() << "\n";
    }
    if (auto status = kestrovan::platform::answer_info_options(argc, argv, std::cout)) {
        return *status;
    }
    return kestrovan::platform::run_desktop(argc, argv);
}
