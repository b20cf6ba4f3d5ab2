/*
 * Starts a compositing manager for a test and checks, through a fresh X connection each time,
 * whether any compositor holds the compositing selection; the constructor and destructor each poll
 * that check for up to 5 s.
 */
#include "support/Compositor.h"

#include <X11/Xlib.h>

#include <chrono>

namespace testing_support {

bool compositor_running() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const bool owned =
        XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != None;
    XCloseDisplay(display);
    return owned;
}

Compositor::Compositor(Shadows shadows)
    : process_(std::make_unique<Subprocess>(
          shadows == Shadows::kSoft
              ? std::vector<std::string>{"/usr/bin/picom", "--shadow", "--backend", "xrender",
                                         "--config", "/dev/null"}
              : std::vector<std::string>{"/usr/bin/xcompmgr"})) {
    running_ = wait_until([] { return compositor_running(); }, std::chrono::seconds(5));
}

Compositor::~Compositor() {
    process_->kill_now();
    // Waiting for the selection to be released keeps a leftover compositor from reaching the next
    // test.
    wait_until([] { return !compositor_running(); }, std::chrono::seconds(5));
}

}  // namespace testing_support
