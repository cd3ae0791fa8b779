/*
 * Finds shown X11 windows by title and closes them, sends them input or reads their state. Most
 * functions hand an action to with_window, which opens a connection, runs the action on the first
 * match and closes the connection again, so no connection outlives a call. Their result says that
 * the window was found and the requests were issued, not that the app reacted. Only the iconify
 * check waits for a reaction, on a second connection that listens before the close request goes
 * out.
 */
#include "x11_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace kestrovan::testing {

// Sends the window manager's close request to the top-level window with
// this title, as a click on its close button would.
namespace {

// Calls `act` with the first shown top-level window titled `title`.
bool with_window(const std::string& title, const std::function<void(Display*, Window)>& act) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    bool found = false;
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Only direct children of the root are visited. They come in stacking order from the bottom
    // up, so of two windows with the same title the lower one is taken.
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            // Only a shown window: GTK's hidden group leader has the same title.
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) ||
                attributes.map_state != IsViewable) {
                continue;
            }
            char* name = nullptr;
            // Reads WM_NAME, not _NET_WM_NAME, and the comparison below is exact.
            if (XFetchName(display, children[i], &name) && name) {
                if (title == name) {
                    act(display, children[i]);
                    XFlush(display);
                    found = true;
                }
                XFree(name);
            }
        }
        if (children) {
            XFree(children);
        }
    }
    XCloseDisplay(display);
    return found;
}

// Builds the ICCCM message: l[0] names the protocol, l[1] is the timestamp, and format 32 marks
// the data as longs. With an empty event mask the server delivers it to the client that created
// the window. Nothing here waits for the answer.
void send_close(Display* display, Window window) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &ev);
}

} // namespace

bool close_x11_window(const std::string& title) {
    return with_window(title, &send_close);
}

bool close_x11_window_sees_iconify(const std::string& title, int timeout_ms) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    // Clients reach the window manager with events sent to the root window.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    // The close request travels on another connection, and the server keeps no order between
    // connections. Waiting here ensures the event selection is in force before the app can answer.
    XSync(display, False);
    Window closed = 0;
    if (!with_window(title, [&](Display* other, Window window) {
            // Window ids are valid across the whole server, so the id found on the other
            // connection can be compared with events read on this one.
            closed = window;
            send_close(other, window);
        })) {
        XCloseDisplay(display);
        return false;
    }
    const Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
    bool seen = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Polls because XNextEvent blocks on an empty queue and would overrun the deadline. With a
    // timeout of 0 the close request is still sent, but the result is false.
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        while (!seen && XPending(display)) {
            XEvent ev{};
            XNextEvent(display, &ev);
            // The mask also brings events such as maps and moves of other windows, so the type is
            // tested before the xclient part of the union is read.
            seen = ev.type == ClientMessage && ev.xclient.message_type == change_state &&
                   ev.xclient.window == closed && ev.xclient.data.l[0] == IconicState;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(display);
    return seen;
}

bool press_ctrl_q(const std::string& title) {
    return with_window(title, [](Display* display, Window window) {
        XEvent ev{};
        ev.xkey.type = KeyPress;
        ev.xkey.display = display;
        ev.xkey.window = window;
        ev.xkey.root = DefaultRootWindow(display);
        // The event itself carries the Control state, so no Control key has to be pressed.
        ev.xkey.state = ControlMask;
        ev.xkey.keycode = XKeysymToKeycode(display, XK_q);
        ev.xkey.same_screen = True;
        XSendEvent(display, window, True, KeyPressMask, &ev);
        ev.xkey.type = KeyRelease;
        XSendEvent(display, window, True, KeyReleaseMask, &ev);
    });
}

std::optional<X11WindowState> x11_window_state(const std::string& title) {
    // Stays empty unless the action runs, which keeps "no such window" apart from a window with no
    // states set.
    std::optional<X11WindowState> out;
    with_window(title, [&](Display* display, Window window) {
        X11WindowState state;
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        // The length 64 counts 32-bit units, so at most 64 atoms are read. A missing property
        // leaves data null and the list empty.
        if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64,
                               False, XA_ATOM, &type, &format, &count, &left, &data) == Success &&
            data) {
            // Xlib returns format 32 items as longs, even where a long has 64 bits; Atom has that
            // same size, so the cast steps correctly.
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                if (char* name = XGetAtomName(display, atoms[i])) {
                    state.net_wm_state.emplace_back(name);
                    XFree(name);
                }
            }
            XFree(data);
        }
        if (XWMHints* hints = XGetWMHints(display, window)) {
            state.urgent = (hints->flags & XUrgencyHint) != 0;
            XFree(hints);
        }
        out = std::move(state);
    });
    return out;
}

std::vector<std::string> x11_shown_titles() {
    std::vector<std::string> titles;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return titles;
    }
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            // The order matters: name is fetched only for viewable windows. Untitled windows are
            // left out, repeated titles are kept.
            if (XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable && XFetchName(display, children[i], &name) &&
                name) {
                titles.emplace_back(name);
                XFree(name);
            }
        }
        if (children) {
            XFree(children);
        }
    }
    XCloseDisplay(display);
    return titles;
}

bool xtest_input(const std::string& title, int x, int y, bool click) {
    return with_window(title, [&](Display* display, Window window) {
        int root_x = 0;
        int root_y = 0;
        Window child = 0;
        // XTEST motion takes root coordinates: with the window's origin at (100, 50), the point
        // (10, 20) becomes (110, 70).
        XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y,
                              &child);
        // The -1 means the screen the pointer is on. The last argument of these calls is a delay
        // in milliseconds, and CurrentTime is 0, so nothing is delayed.
        XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
        if (click) {
            XTestFakeButtonEvent(display, 1, True, CurrentTime);
            XTestFakeButtonEvent(display, 1, False, CurrentTime);
            // XTEST keys go to whichever window has the focus, so it is set before the key is
            // pressed.
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            const KeyCode key = XKeysymToKeycode(display, XK_k);
            XTestFakeKeyEvent(display, key, True, CurrentTime);
            XTestFakeKeyEvent(display, key, False, CurrentTime);
        }
        XSync(display, False);
    });
}

bool xtest_chord(const std::string& title, const std::vector<unsigned long>& keysyms) {
    return with_window(title, [&](Display* display, Window window) {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        // Earlier keys stay down while later ones are pressed, so modifiers must come first:
        // Control_L, q presses Control then q, and releases q then Control. An empty list just
        // sets the focus.
        for (unsigned long sym : keysyms) {
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), True, CurrentTime);
        }
        for (auto sym = keysyms.rbegin(); sym != keysyms.rend(); ++sym) {
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, *sym), False, CurrentTime);
        }
        XSync(display, False);
    });
}

bool xtest_device_click(const std::string& title, const std::string& device, int x, int y) {
    // with_window returns true even when the action gives up early, so a missing device has to be
    // reported through this flag.
    bool pressed = false;
    const bool found = with_window(title, [&](Display* display, Window window) {
        int count = 0;
        XDeviceInfo* devices = XListInputDevices(display, &count);
        XID id = 0;
        for (int i = 0; i < count && id == 0; ++i) {
            if (devices[i].name && device == devices[i].name) {
                // The id is copied out because the device list is freed before the device is
                // opened.
                id = devices[i].id;
            }
        }
        if (devices) {
            XFreeDeviceList(devices);
        }
        XDevice* opened = id != 0 ? XOpenDevice(display, id) : nullptr;
        if (!opened) {
            return;
        }
        int root_x = 0;
        int root_y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y,
                              &child);
        XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
        // The device event carries its own position, here the same root coordinates the core
        // pointer was moved to.
        int axes[2] = {root_x, root_y};
        XTestFakeDeviceButtonEvent(display, opened, 1, True, axes, 2, CurrentTime);
        XTestFakeDeviceButtonEvent(display, opened, 1, False, axes, 2, CurrentTime);
        XSync(display, False);
        XCloseDevice(display, opened);
        pressed = true;
    });
    return found && pressed;
}

} // namespace kestrovan::testing
