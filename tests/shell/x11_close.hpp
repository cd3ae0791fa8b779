#pragma once
// Kept apart from the tests: Xlib's macros clash with GoogleTest's names.
#include <string>

namespace kestrovan::testing {

// Sends the window manager's close request to the top-level window titled
// `title`, as a click on its close button would; false when none is shown.
bool close_x11_window(const std::string& title);

// Sends the close request as above and watches the root window for the
// app's request to the window manager to minimise that window (an
// ICCCM WM_CHANGE_STATE to IconicState); true when it came in time.
bool close_x11_window_sees_iconify(const std::string& title, int timeout_ms);

// Sends Ctrl+Q to that window. GTK reads such sent key events only with
// GDK_CORE_DEVICE_EVENTS=1 in the app's environment.
bool press_ctrl_q(const std::string& title);

} // namespace kestrovan::testing
