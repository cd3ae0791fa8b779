#include "desktop_app.hpp"

int main(int argc, char** argv) {
    return kestrovan::platform::run_desktop(argc, argv);
}
