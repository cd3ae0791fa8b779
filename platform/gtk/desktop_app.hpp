#pragma once

namespace kestrovan::platform {

// The whole life of kestrovan-desktop: start-up, the GTK main loop, exit.
// Returns the process exit status.
int run_desktop(int argc, char** argv);

} // namespace kestrovan::platform
