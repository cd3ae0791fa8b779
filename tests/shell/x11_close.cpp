#include "x11_close.hpp"

#include <X11/Xlib.h>

namespace kestrovan::testing {

// Sends the window manager's close request to the top-level window with
// this title, as a click on its close button would.
bool close_x11_window(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    bool sent = false;
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !sent; ++i) {
            // Only a shown window: GTK's hidden group leader has the same title.
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) ||
                attributes.map_state != IsViewable) {
                continue;
            }
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name) {
                if (title == name) {
                    XEvent ev{};
                    ev.xclient.type = ClientMessage;
                    ev.xclient.window = children[i];
                    ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
                    ev.xclient.format = 32;
                    ev.xclient.data.l[0] =
                        static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
                    ev.xclient.data.l[1] = CurrentTime;
                    XSendEvent(display, children[i], False, NoEventMask, &ev);
                    XFlush(display);
                    sent = true;
                }
                XFree(name);
            }
        }
        if (children) {
            XFree(children);
        }
    }
    XCloseDisplay(display);
    return sent;
}

} // namespace kestrovan::testing
