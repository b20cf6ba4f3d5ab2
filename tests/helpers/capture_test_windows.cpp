// Opens solid-colour X11 windows with known titles for the capture tests and, on request,
// splits the screen into two RandR monitors (left and right halves). Keeps its connection until
// killed; the windows go away with it, the monitors only with --remove-monitors (the server
// keeps them while other clients stay connected).
//
//   capture_test_windows [--split-monitors] [--ready FILE]
//                        [--window|--tool-window|--hidden-window|--excluded-window|
//                        --hidden-excluded-window|--pidless-window TITLE RRGGBB WxH+X+Y]...
//
// Every window names this process in _NET_WM_PID except a --pidless-window, which, like those
// of many plain X programs, names none.
//   capture_test_windows --remove-monitors
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One window to open, parsed from a window option and its three values; colour is used as the
// background pixel exactly as given, so "ff8000" becomes 0xFF8000.
struct Spec {
    std::string kind, title;
    unsigned long colour = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

// Returning 0 lets the process carry on after an X error instead of exiting, which Xlib's default
// handler would do.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

// Deleting a monitor that does not exist raises an X error; XSync delivers those errors while
// ignore_errors is still installed, before the previous handler comes back.
void remove_monitors(Display* display) {
    XErrorHandler previous = XSetErrorHandler(ignore_errors);
    for (const char* name : {"left", "right"})
        XRRDeleteMonitor(display, DefaultRootWindow(display), XInternAtom(display, name, False));
    XSync(display, False);
    XSetErrorHandler(previous);
}

void split_monitors(Display* display) {
    // Starts from a screen with no left or right monitor, so running the split again gives the
    // same two halves.
    remove_monitors(display);
    Window root = DefaultRootWindow(display);
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    // The left half gets one output slot, holding the screen's first output, only when the screen
    // has an output; the right half gets none.
    XRRMonitorInfo* left = XRRAllocateMonitor(display, resources && resources->noutput > 0 ? 1 : 0);
    left->name = XInternAtom(display, "left", False);
    left->x = 0, left->y = 0, left->width = width / 2, left->height = height;
    // Monitors need a physical size, in millimetres; both halves get the same fixed one.
    left->mwidth = 300, left->mheight = 300;
    if (left->noutput > 0) left->outputs[0] = resources->outputs[0];
    XRRSetMonitor(display, root, left);
    XRRMonitorInfo* right = XRRAllocateMonitor(display, 0);
    right->name = XInternAtom(display, "right", False);
    // The right half takes the rest of the width, so an odd width leaves no column uncovered: at
    // 1921 the left half is 960 wide and the right half is 961 wide, starting at x 960.
    right->x = width / 2, right->y = 0, right->width = width - width / 2, right->height = height;
    right->mwidth = 300, right->mheight = 300;
    XRRSetMonitor(display, root, right);
    XFree(left);
    XFree(right);
    if (resources) XRRFreeScreenResources(resources);
}

Window open_window(Display* display, const Spec& spec) {
    Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = spec.colour;
    // StructureNotifyMask is what makes the server send the MapNotify events that main counts.
    attributes.event_mask = StructureNotifyMask;
    Window w =
        XCreateWindow(display, root, spec.x, spec.y, spec.width, spec.height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, w, spec.title.c_str());
    // The title is stored twice: as WM_NAME and as UTF-8 _NET_WM_NAME.
    XChangeProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.title.data()),
                    int(spec.title.size()));
    if (spec.kind != "--pidless-window") {
        // Xlib reads 32-bit property data from an array of longs, so the pid is held in an
        // unsigned long.
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (spec.kind == "--tool-window") {
        const Atom utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
        XChangeProperty(display, w, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&utility), 1);
    }
    if (spec.kind == "--excluded-window" || spec.kind == "--hidden-excluded-window") {
        const unsigned long one = 1;
        XChangeProperty(display, w, XInternAtom(display, "_TAVRIX_CAPTURE_EXCLUDED", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&one), 1);
    }
    XSizeHints* hints = XAllocSizeHints();
    // USPosition and USSize ask the window manager to keep the position and size given on the
    // command line.
    hints->flags = USPosition | USSize;
    hints->x = spec.x, hints->y = spec.y, hints->width = int(spec.width),
    hints->height = int(spec.height);
    XSetWMNormalHints(display, w, hints);
    XFree(hints);
    // Windows of the --hidden kinds are created but never mapped.
    if (!spec.kind.starts_with("--hidden")) XMapRaised(display, w);
    return w;
}

}  // namespace

// Exits with 2 when the display cannot be opened or an argument is unknown or malformed.
int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    std::string ready;
    bool split = false;
    std::vector<Spec> specs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--split-monitors") {
            split = true;
        } else if (arg == "--remove-monitors") {
            // Acts at once and returns, so any options after it are never read.
            remove_monitors(display);
            return 0;
        } else if (arg == "--ready" && i + 1 < argc) {
            ready = argv[++i];
        } else if ((arg == "--window" || arg == "--tool-window" || arg == "--hidden-window" ||
                    arg == "--excluded-window" || arg == "--hidden-excluded-window" ||
                    arg == "--pidless-window") &&
                   i + 3 < argc) {
            Spec spec{arg, argv[i + 1], std::strtoul(argv[i + 2], nullptr, 16)};
            // The geometry must fill all four fields, as in "200x100+10+20", or the program exits
            // with 2.
            if (std::sscanf(argv[i + 3], "%ux%u+%d+%d", &spec.width, &spec.height, &spec.x,
                            &spec.y) != 4)
                return 2;
            specs.push_back(spec);
            i += 3;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (split) split_monitors(display);
    // Only windows that are mapped send a MapNotify, so hidden windows are left out of the count.
    std::size_t waiting = 0;
    for (const auto& spec : specs) {
        open_window(display, spec);
        if (!spec.kind.starts_with("--hidden")) ++waiting;
    }
    XSync(display, False);
    while (waiting > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) --waiting;
    }
    // The ready file is written only after every mapped window has reported MapNotify, so a test
    // waiting for the file finds the windows already on the screen.
    XSync(display, False);
    if (!ready.empty()) std::ofstream(ready) << "ready\n";
    // Keeps the connection open; the windows last until the process is killed.
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
    }
}
