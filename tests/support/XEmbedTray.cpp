/*
 * Acts as the screen's system tray. The constructor creates an override-redirect window at kX, kY,
 * takes the _NET_SYSTEM_TRAY_S<screen> selection, announces it with a MANAGER message on the root
 * window, and starts `serve` on a thread that reads the same Display. Each dock request reparents
 * the icon into the tray window, resizes it to kSize, sends the XEmbed embedded notification, maps
 * it and sets docked_. If no display opens, no thread is started and has_icon stays false.
 */
#include "support/XEmbedTray.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <string>

namespace testing_support {

struct XEmbedTray::Impl {
    Display* display = nullptr;
    Window tray = 0;
    Atom opcode = 0, xembed = 0;
};

namespace {

// Matched against data.l[1] of a _NET_SYSTEM_TRAY_OPCODE message.
constexpr long kRequestDock = 0;
// Sent in data.l[1] of the _XEMBED message.
constexpr long kEmbeddedNotify = 0;

}  // namespace

XEmbedTray::XEmbedTray() : impl_(std::make_unique<Impl>()) {
    Display* d = impl_->display = XOpenDisplay(nullptr);
    if (!d) return;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;  // kept where it is, out of the window manager's hands
    attributes.background_pixel = BlackPixel(d, screen);
    impl_->tray = XCreateWindow(d, root, kX, kY, kSize, kSize, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(d, impl_->tray);
    impl_->opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    impl_->xembed = XInternAtom(d, "_XEMBED", False);
    const Atom selection =
        XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    XSetSelectionOwner(d, selection, impl_->tray, CurrentTime);

    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(d, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(impl_->tray);
    // Sent to the root with StructureNotifyMask, so clients that wait for a tray to appear receive
    // it.
    XSendEvent(d, root, False, StructureNotifyMask, &manager);
    XSync(d, False);
    // After this point only the serving thread uses the Display, until the destructor joins it.
    thread_ = std::thread([this] { serve(); });
}

XEmbedTray::~XEmbedTray() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (impl_->display) {
        XDestroyWindow(impl_->display, impl_->tray);
        XCloseDisplay(impl_->display);
    }
}

void XEmbedTray::serve() {
    Display* d = impl_->display;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    while (!stop_.load()) {
        // XPending also flushes output. The 50 ms poll bounds how long stop_ takes to be noticed.
        if (!XPending(d)) {
            poll(&fd, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != ClientMessage || event.xclient.message_type != impl_->opcode ||
            event.xclient.data.l[1] != kRequestDock)
            continue;
        const auto icon = static_cast<Window>(event.xclient.data.l[2]);
        XReparentWindow(d, icon, impl_->tray, 0, 0);
        XResizeWindow(d, icon, kSize, kSize);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = impl_->xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = kEmbeddedNotify;
        // data.l[3] carries the embedder window; data.l[2] is left at zero.
        notify.xclient.data.l[3] = static_cast<long>(impl_->tray);
        XSendEvent(d, icon, False, NoEventMask, &notify);
        XMapRaised(d, icon);
        XSync(d, False);
        // Never reset. A second icon is also docked at 0,0 inside the same window.
        docked_.store(true);
    }
}

}  // namespace testing_support
