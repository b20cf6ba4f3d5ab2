/*
 * Talks to the running window manager through EWMH client messages sent to the root window,
 * opening a separate X connection for each call. One function asks it to close a window; the other
 * uses a frame-extents request on a throwaway window as a round trip.
 */
#include "support/WindowManager.h"

#include <X11/Xlib.h>

#include "support/Subprocess.h"

namespace testing_support {

bool close_through_window_manager(const std::string& window_id) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    // std::stoul throws when `window_id` is not a number.
    event.xclient.window = static_cast<Window>(std::stoul(window_id));
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // the request comes from a pager or taskbar, as a user's would
    Status sent = XSendEvent(display, DefaultRootWindow(display), False,
                             SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Flushes the message before the connection closes, so it actually reaches the server.
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

bool wait_for_window_manager(std::chrono::milliseconds limit) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Window root = DefaultRootWindow(display);
    // Never mapped; it exists only to receive _NET_FRAME_EXTENTS.
    const Window probe = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = probe;
    event.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    event.xclient.format = 32;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
    const bool answered = wait_until(
        [&] {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(display, probe, extents, 0, 4, False, AnyPropertyType, &type,
                               &format, &count, &after, &data);
            if (data) XFree(data);
            // The property appears only once the window manager has answered; each poll frees what
            // it read.
            return type != None;
        },
        limit);
    // Destroyed whether or not the answer arrived in time.
    XDestroyWindow(display, probe);
    XCloseDisplay(display);
    return answered;
}

}  // namespace testing_support
