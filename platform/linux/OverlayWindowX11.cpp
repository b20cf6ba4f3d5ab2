// Overlay windows as plain Xlib windows on a display connection of their own thread. The window
// is managed by the window manager (which keeps it above others) and asks it for no frame, no
// taskbar or pager entry and no focus; closing is the window manager's own close request, so
// any thread can ask for it over another connection.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/OverlayWindow.h"
#include "platform/linux/X11Capture.h"

namespace platform {
namespace {

using linux_x11::x_coordinate;
using linux_x11::XConnection;

void set_atoms(XConnection& x, ::Window w, const char* property,
               std::initializer_list<const char*> values) {
    std::vector<Atom> atoms;
    for (const char* v : values) atoms.push_back(x.atom(v));
    XChangeProperty(x.display(), w, x.atom(property), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
}

void set_cardinals(XConnection& x, ::Window w, const char* property,
                   std::initializer_list<unsigned long> values, Atom type = XA_CARDINAL) {
    std::vector<unsigned long> data(values);
    XChangeProperty(x.display(), w, x.atom(property), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
}

// X carries sizes as 16-bit unsigned values (positions: x_coordinate) and has no empty windows.
unsigned size(std::int32_t v) {
    return static_cast<unsigned>(
        std::clamp<std::int32_t>(v, 1, std::numeric_limits<std::uint16_t>::max()));
}

class X11OverlayWindow final : public OverlayWindow {
  public:
    X11OverlayWindow(std::unique_ptr<XConnection> x, ::Window window)
        : x_(std::move(x)),
          window_(window),
          protocols_(x_->atom("WM_PROTOCOLS")),
          delete_(x_->atom("WM_DELETE_WINDOW")) {}
    ~X11OverlayWindow() override {
        if (!destroyed_ && !x_->lost()) {
            XDestroyWindow(x_->display(), window_);
            XSync(x_->display(), False);
        }
    }
    std::uint64_t handle() const override { return window_; }

    // Ends with the window, and also when the connection is lost (the server then destroyed
    // the window with it).
    void run() override {
        Display* d = x_->display();
        pollfd connection{ConnectionNumber(d), POLLIN, 0};
        while (!destroyed_) {
            while (!destroyed_ && XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == ClientMessage && e.xclient.window == window_ &&
                    e.xclient.message_type == protocols_ &&
                    static_cast<Atom>(e.xclient.data.l[0]) == delete_) {
                    XDestroyWindow(d, window_);
                    XSync(d, False);
                    destroyed_ = true;
                } else if (e.type == DestroyNotify && e.xdestroywindow.window == window_) {
                    destroyed_ = true;
                }
            }
            if (destroyed_ || x_->lost()) return;
            (void)::poll(&connection, 1, -1);
        }
    }

  private:
    std::unique_ptr<XConnection> x_;
    const ::Window window_;
    const Atom protocols_, delete_;
    bool destroyed_ = false;
};

}  // namespace

Result<std::unique_ptr<OverlayWindow>> OverlayWindow::create(const OverlayWindowOptions& o) {
    auto opened = XConnection::open("the overlay test window");
    if (!opened) return tl::unexpected(opened.error());
    auto x = std::move(*opened);
    Display* d = x->display();
    const int screen = DefaultScreen(d);

    XColor colour{};
    colour.red = static_cast<unsigned short>(o.colour.r * 257);
    colour.green = static_cast<unsigned short>(o.colour.g * 257);
    colour.blue = static_cast<unsigned short>(o.colour.b * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(d, DefaultColormap(d, screen), &colour))
        return fail("XAllocColor failed: no colour cell left");

    XSetWindowAttributes attributes{};
    attributes.background_pixel = colour.pixel;
    attributes.event_mask = StructureNotifyMask;
    const unsigned long mark = x->mark();
    const ::Window w = XCreateWindow(d, x->root(), x_coordinate(o.x), x_coordinate(o.y),
                                     size(o.width), size(o.height), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    if (int code = x->sync_error_since(mark))
        return fail("XCreateWindow failed: " + x->error_text(code));
    // From here on the window is destroyed with its owner, whatever fails.
    XConnection& c = *x;
    auto window = std::make_unique<X11OverlayWindow>(std::move(x), w);

    XStoreName(d, w, o.title.c_str());
    XChangeProperty(d, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.title.data()),
                    static_cast<int>(o.title.size()));
    XClassHint class_hint{const_cast<char*>(o.title.c_str()),
                          const_cast<char*>(o.class_name.c_str())};
    XSetClassHint(d, w, &class_hint);
    XWMHints wm_hints{};
    wm_hints.flags = InputHint | StateHint;
    wm_hints.input = False;  // never given the keyboard focus
    wm_hints.initial_state = NormalState;
    XSetWMHints(d, w, &wm_hints);
    XSizeHints size_hints{};
    size_hints.flags =
        USPosition | USSize;  // placed where asked, not where the window manager likes
    size_hints.x = x_coordinate(o.x);
    size_hints.y = x_coordinate(o.y);
    size_hints.width = static_cast<int>(size(o.width));
    size_hints.height = static_cast<int>(size(o.height));
    XSetWMNormalHints(d, w, &size_hints);
    Atom protocols[] = {c.atom("WM_DELETE_WINDOW")};
    XSetWMProtocols(d, w, protocols, 1);
    set_atoms(c, w, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY"});
    set_atoms(c, w, "_NET_WM_STATE",
              {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
    // No decorations: flags MWM_HINTS_DECORATIONS, decorations none.
    set_cardinals(c, w, "_MOTIF_WM_HINTS", {2, 0, 0, 0, 0}, c.atom("_MOTIF_WM_HINTS"));
    set_cardinals(c, w, "_NET_WM_USER_TIME", {0});  // not focused when mapped
    set_cardinals(c, w, "_NET_WM_PID", {static_cast<unsigned long>(getpid())});

    const unsigned long shown = c.mark();
    XMapRaised(d, w);
    if (int code = c.sync_error_since(shown))
        return fail("XMapRaised failed: " + c.error_text(code));
    return std::unique_ptr<OverlayWindow>(std::move(window));
}

void close_overlay_window(std::uint64_t handle) {
    (void)linux_x11::with_query_connection([&](XConnection& x) -> Result<void> {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = handle;
        e.xclient.message_type = x.atom("WM_PROTOCOLS");
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
        e.xclient.data.l[1] = CurrentTime;
        const unsigned long mark = x.mark();
        XSendEvent(x.display(), handle, False, NoEventMask, &e);
        x.sync_error_since(mark);  // a window that is gone has nothing to close
        return {};
    });
}

void place_overlay_window(std::uint64_t handle, std::int32_t x_pos, std::int32_t y_pos,
                          std::int32_t width, std::int32_t height) {
    (void)linux_x11::with_query_connection([&](XConnection& x) -> Result<void> {
        const unsigned long mark = x.mark();
        XMoveResizeWindow(x.display(), handle, x_coordinate(x_pos), x_coordinate(y_pos),
                          size(width), size(height));
        XRaiseWindow(x.display(), handle);
        x.sync_error_since(mark);
        return {};
    });
}

}  // namespace platform
