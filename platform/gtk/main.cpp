#include "command_line.hpp"
#include "desktop_app.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (auto status = kestrovan::platform::answer_info_options(argc, argv, std::cout)) {
        return *status;
    }
    return kestrovan::platform::run_desktop(argc, argv);
}
