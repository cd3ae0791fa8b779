#pragma once
// Kept apart from the tests: Xlib's macros clash with GoogleTest's names.
#include <optional>
#include <string>
#include <vector>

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

// What the window manager reads of the shown window titled `title`: the atom
// names of its _NET_WM_STATE and whether its WM_HINTS ask for urgency;
// nullopt when no such window is shown.
struct X11WindowState {
    std::vector<std::string> net_wm_state;
    bool urgent = false;
};
std::optional<X11WindowState> x11_window_state(const std::string& title);

// The titles of the shown top-level windows of every X client.
std::vector<std::string> x11_shown_titles();

// Input as another X client (xdotool, a sandboxed app) makes it, through the
// XTEST devices: moves the pointer to (x, y) inside the window titled
// `title`, and with `click` presses and releases button 1 there, gives the
// window the input focus and types "k".
bool xtest_input(const std::string& title, int x, int y, bool click);

// Gives the window titled `title` the input focus and presses the keys of
// `keysyms` together through XTEST, then releases them in reverse order.
bool xtest_chord(const std::string& title, const std::vector<unsigned long>& keysyms);

// XTEST's device form: presses and releases button 1 at (x, y) inside the
// window titled `title` as the X input device named `device` (a real slave
// device such as "Xvfb mouse"), after moving the pointer there through the
// core XTEST pointer. False when the window or the device is missing.
bool xtest_device_click(const std::string& title, const std::string& device, int x, int y);

} // namespace kestrovan::testing
