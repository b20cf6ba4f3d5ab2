// The annotation windows and the overlay test window on the real back end under the test
// display (Xvfb 1920x1080 with openbox): where the windows are, what lies above what, where
// clicks go, what the screen and the client's own captures show, with a compositing manager and
// without one.
#include <gtest/gtest.h>

// After GoogleTest, whose names the X headers' macros would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "X11Capture.h"
#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "platform/ScreenCapture.h"
#include "screen_annotation/AnnotationCommands.h"
#include "support/Compositor.h"
#include "support/PageApp.h"
#include "support/Subprocess.h"
#include "video_overlay_spike/VideoOverlaySpike.h"

namespace {

using namespace std::chrono_literals;
using testing_support::shell;
using testing_support::wait_until;
namespace sa = app_lib::screen_annotation;

// ---- Reading the display ---------------------------------------------------------------------

// On a connection whose protocol errors are kept on it, as on the client's own: the window
// manager's frames come and go while the test walks the windows, and a request about one that
// has just gone answers as for no window instead of ending the test.
class XDisplay {
  public:
    XDisplay() {
        auto opened = platform::linux_x11::XConnection::open("test");
        if (opened) connection_ = std::move(*opened);
        d_ = connection_ ? connection_->display() : nullptr;
    }
    Display* get() const { return d_; }
    Window root() const { return DefaultRootWindow(d_); }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
        bool viewable = false;
        friend bool operator==(const Geometry&, const Geometry&) = default;
    };
    Geometry geometry(Window w) const {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, w, &a)) return {};
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d_, w, root(), 0, 0, &x, &y, &child);
        return {x, y, a.width, a.height, a.map_state == IsViewable};
    }

    std::vector<std::string> atoms(Window w, const char* property) const {
        std::vector<std::string> names;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 64, False, XA_ATOM,
                               &type, &format, &count, &after, &data) == Success &&
            data) {
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(d_, reinterpret_cast<Atom*>(data)[i]);
                names.emplace_back(name);
                XFree(name);
            }
            XFree(data);
        }
        return names;
    }

    // A text property of `w` (WM_WINDOW_ROLE...), empty when it has none.
    std::string text(Window w, const char* property) const {
        XTextProperty value{};
        std::string out;
        if (XGetTextProperty(d_, w, &value, XInternAtom(d_, property, False)) && value.value)
            out.assign(reinterpret_cast<const char*>(value.value), value.nitems);
        if (value.value) XFree(value.value);
        return out;
    }

    bool accepts_focus(Window w) const {
        XWMHints* hints = XGetWMHints(d_, w);
        const bool accepts = !hints || !(hints->flags & InputHint) || hints->input;
        if (hints) XFree(hints);
        return accepts;
    }

    // The child of the root that holds `w` (its window manager frame).
    Window top_level(Window w) const {
        for (;;) {
            Window root_return, parent, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d_, w, &root_return, &parent, &children, &count)) return w;
            if (children) XFree(children);
            if (parent == root_return) return w;
            w = parent;
        }
    }

    // Whether `upper`'s frame lies above `lower`'s in the stacking order.
    bool above(Window upper, Window lower) const {
        Window a = top_level(upper), b = top_level(lower), root_return, parent, *children = nullptr;
        unsigned count = 0;
        XQueryTree(d_, root(), &root_return, &parent, &children, &count);
        int ia = -1, ib = -1;
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == a) ia = int(i);
            if (children[i] == b) ib = int(i);
        }
        if (children) XFree(children);
        return ia >= 0 && ib >= 0 && ia > ib;
    }

    Window focus() const {
        Window w;
        int revert;
        XGetInputFocus(d_, &w, &revert);
        return w;
    }

    // The screen's pixel at (x, y) as 0xRRGGBB.
    unsigned long pixel(int x, int y) const {
        XImage* image = XGetImage(d_, root(), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xFFFFFFFF;
        const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return p;
    }

    // The screen's pixels in the rectangle, as 0xRRGGBB, row by row.
    std::vector<std::uint32_t> pixels(int left, int top, int width, int height) const {
        std::vector<std::uint32_t> out;
        XImage* image =
            XGetImage(d_, root(), left, top, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (!image) return out;
        out.reserve(std::size_t(width) * height);
        const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(
                image->data + std::size_t(y) * image->bytes_per_line);
            for (int x = 0; x < width; ++x)
                out.push_back(direct ? row[x] & 0xFFFFFF
                                     : std::uint32_t(XGetPixel(image, x, y) & 0xFFFFFF));
        }
        XDestroyImage(image);
        return out;
    }

    // The first window below `from` whose WM_CLASS class is `name`.
    Window by_class(const std::string& name, Window from = 0) const {
        if (!from) from = root();
        XClassHint hint{};
        if (XGetClassHint(d_, from, &hint)) {
            const bool match = hint.res_class && name == hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (match) return from;
        }
        Window root_return, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(d_, from, &root_return, &parent, &children, &count))
            for (unsigned i = 0; i < count && !found; ++i) found = by_class(name, children[i]);
        if (children) XFree(children);
        return found;
    }

    // Whether `w` has a bounding shape of its own.
    bool shaped(Window w) const {
        int bounding = 0, clip = 0, x = 0, y = 0;
        unsigned width = 0, height = 0;
        int xc = 0, yc = 0;
        unsigned wc = 0, hc = 0;
        XShapeQueryExtents(d_, w, &bounding, &x, &y, &width, &height, &clip, &xc, &yc, &wc, &hc);
        return bounding != 0;
    }

  private:
    std::unique_ptr<platform::linux_x11::XConnection> connection_;
    Display* d_ = nullptr;
};

// The desktop's background of one colour the test chooses, none again at the end.
struct RootBackground {
    const XDisplay& x;
    void fill(unsigned long rgb) const {
        XSetWindowBackground(x.get(), x.root(), rgb);
        XClearWindow(x.get(), x.root());
        XSync(x.get(), False);
    }
    ~RootBackground() {
        XSetWindowBackgroundPixmap(x.get(), x.root(), None);
        XClearWindow(x.get(), x.root());
        XSync(x.get(), False);
    }
};

// A plain window of one colour that the test paints anew, placed where it asks (a program's
// window that changes under the canvas).
class PlainWindow {
  public:
    PlainWindow(const XDisplay& x, int left, int top, int width, int height) : d_(x.get()) {
        w_ = XCreateSimpleWindow(d_, x.root(), left, top, width, height, 0, 0, 0);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = left, hints.y = top, hints.width = width, hints.height = height;
        XSetWMNormalHints(d_, w_, &hints);
        XMapWindow(d_, w_);
        XSync(d_, False);
    }
    ~PlainWindow() {
        XDestroyWindow(d_, w_);
        XSync(d_, False);
    }
    void fill(unsigned long rgb) {
        XSetWindowBackground(d_, w_, rgb);
        XClearWindow(d_, w_);
        XSync(d_, False);
    }
    Window id() const { return w_; }

  private:
    Display* d_;
    Window w_ = 0;
};

std::string describe(const XDisplay::Geometry& g) {
    return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) +
           "+" + std::to_string(g.y) + (g.viewable ? " viewable" : " not viewable");
}

constexpr unsigned long kGreen = 0x00FF00, kRed = 0xFF0000, kBlue = 0x0000FF, kMagenta = 0xFF00FF;

void click(int x, int y) {
    shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// ---- The client in this process, with pages of its own ----------------------------------------

// A page reports itself ready and each pointer press on it; the main page also reports the
// overlay's "annotation://closed" event.
std::string page(const std::string& style, const std::string& extra = "") {
    return R"(<!doctype html><html><head><style>html,body{margin:0;height:100%})" + style +
           R"(</style></head><body><div id="mark"></div><script>
const A = window.__ATRIUM__;
document.addEventListener("mousedown", () => A.invoke("test_pressed"));
)" + extra +
           R"(
A.invoke("test_ready");
</script></body></html>)";
}

const std::string kMainPage = page(
    "body{background:#00ff00}",
    R"(A.event.listen("annotation://closed", (e) => A.invoke("test_closed", {payload: e.payload}));)");
// Transparent, with a red square at (600, 300) of the monitor; `strokes(n, seed)` draws n random
// red strokes (lines of 3 px, 4 to 12 segments each) over the whole monitor.
const std::string kCanvasPage = page(
    "#mark{position:absolute;left:600px;top:300px;width:200px;height:200px;background:#ff0000}"
    "canvas{position:absolute;left:0;top:0}",
    R"(const c = document.createElement("canvas");
c.width = innerWidth; c.height = innerHeight;
document.body.appendChild(c);
function strokes(n, seed) {
  const g = c.getContext("2d");
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  g.strokeStyle = "#ff0000"; g.lineWidth = 3; g.lineCap = g.lineJoin = "round";
  for (let i = 0; i < n; ++i) {
    let x = random() * c.width, y = random() * c.height;
    g.beginPath(); g.moveTo(x, y);
    for (let k = 4 + Math.floor(random() * 9); k > 0; --k)
      g.lineTo(x += (random() - 0.5) * 160, y += (random() - 0.5) * 160);
    g.stroke();
  }
})");
const std::string kToolbarPage = page("body{background:#0000ff}");

struct Seen {
    std::mutex mutex;  // guards everything below
    std::map<std::string, int> ready, pressed;
    std::vector<std::string> closed;
    int ready_of(const std::string& label) {
        std::lock_guard guard(mutex);
        return ready[label];
    }
    int pressed_on(const std::string& label) {
        std::lock_guard guard(mutex);
        return pressed[label];
    }
};

// Runs the client with the three pages, for at most `limit`; `body` runs on a thread of its own
// and drives it.
void run_client(const std::function<void(atrium::AppHandle&, Seen&)>& body,
                std::chrono::seconds limit = 90s) {
    auto context = testing_support::page_app_context(
        "test.annotation", {{"/index.html", kMainPage},
                            {"/desktop-annotation/canvas", kCanvasPage},
                            {"/desktop-annotation/toolbar", kToolbarPage}});
    ASSERT_TRUE(context) << context.error().text;
    auto& main = context->config.windows.front();
    main.x = 0, main.y = 0, main.width = 1000, main.height = 700, main.decorations = false;

    Seen seen;
    std::thread driver;
    atrium::Builder builder;
    builder.invoke_handler([&](atrium::AppHandle&, atrium::Invoke& call) {
        std::lock_guard guard(seen.mutex);
        if (call.command == "test_ready")
            ++seen.ready[call.window_label];
        else if (call.command == "test_pressed")
            ++seen.pressed[call.window_label];
        else if (call.command == "test_closed")
            seen.closed.push_back(std::get<atrium::Json>(call.body).dump());
        else
            return false;
        call.responder.resolve(nullptr);
        return true;
    });
    builder.setup([&](atrium::App& app) -> atrium::Result<void> {
        driver = std::thread([&seen, &body, handle = app.handle()]() mutable {
            body(handle, seen);
            handle.exit(0);
        });
        return {};
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    auto code = testing_support::run_with_limit(*app, limit);
    if (driver.joinable()) driver.join();
    ASSERT_TRUE(code) << code.error().text;
}

template <typename F>
auto on_main(atrium::AppHandle& app, F fn) {
    return app.run_on_main_and_wait(fn);
}

Window xid(atrium::AppHandle& app, std::string_view label) {
    auto w = app.get_webview_window(label);
    return w ? Window(w->native_handle().value_or(0)) : 0;
}

// A handler that keeps the monitor's last frame.
struct LastFrame {
    std::mutex mutex;  // guards everything below
    std::vector<std::uint8_t> bgra;
    std::uint32_t width = 0;
    int frames = 0;
    unsigned long pixel(std::uint32_t x, std::uint32_t y) {
        std::lock_guard guard(mutex);
        const std::uint8_t* p = bgra.data() + (std::size_t(y) * width + x) * 4;
        return (unsigned long)p[2] << 16 | (unsigned long)p[1] << 8 | p[0];
    }
};
class KeepLast final : public platform::CaptureHandler {
  public:
    static platform::Result<std::unique_ptr<KeepLast>> create(std::shared_ptr<LastFrame> last) {
        return std::unique_ptr<KeepLast>(new KeepLast(std::move(last)));
    }
    platform::Result<void> handle_frame(const platform::Frame& frame,
                                        platform::FrameControl& control) override {
        auto pixels = platform::frame_pixels(frame);
        if (!pixels) return tl::unexpected(pixels.error());
        std::lock_guard guard(last_->mutex);
        last_->bgra.assign(pixels->begin(), pixels->end());
        last_->width = frame.width();
        if (++last_->frames >= 3) control.stop();
        return {};
    }
    platform::Result<void> handle_closed() override { return {}; }

  private:
    explicit KeepLast(std::shared_ptr<LastFrame> last) : last_(std::move(last)) {}
    std::shared_ptr<LastFrame> last_;
};

// ---- Tests
// ---------------------------------------------------------------------------------------

TEST(ScreenAnnotationWindows, StayAboveLetClicksThroughUntilInteractiveAndAreLeftOutOfCaptures) {
    testing_support::Compositor compositor;
    ASSERT_TRUE(compositor.running());
    run_client([](atrium::AppHandle& app, Seen& seen) {
        XDisplay x;
        ASSERT_TRUE(wait_until([&] { return seen.ready_of("main") > 0; }, 20s));

        ASSERT_TRUE(on_main(app, [&] { return sa::open_annotation_overlay(app, std::nullopt); }));
        const Window canvas = xid(app, "annotation-canvas"),
                     toolbar = xid(app, "annotation-toolbar"), main = xid(app, "main");
        ASSERT_TRUE(canvas && toolbar && main);

        // The toolbar at its computed rectangle, above the main window, no taskbar entry.
        EXPECT_TRUE(wait_until(
            [&] {
                return x.geometry(toolbar) == XDisplay::Geometry{710, 24, 500, 60, true};
            },
            5s))
            << x.geometry(toolbar).x << "," << x.geometry(toolbar).y << " "
            << x.geometry(toolbar).width << "x" << x.geometry(toolbar).height;
        EXPECT_TRUE(x.above(toolbar, main));
        for (const char* state :
             {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_TRUE(std::ranges::count(x.atoms(toolbar, "_NET_WM_STATE"), state)) << state;
        EXPECT_FALSE(x.geometry(canvas).viewable);
        // Each window's role is its label: a compositing manager's rules can leave them out.
        EXPECT_EQ(x.text(canvas, "WM_WINDOW_ROLE"), "annotation-canvas");
        EXPECT_EQ(x.text(toolbar, "WM_WINDOW_ROLE"), "annotation-toolbar");

        // Shown and click-through: the press reaches the main window beneath; the screen shows
        // the main window through the transparent canvas, and the drawing on it.
        ASSERT_TRUE(on_main(app, [&] { return sa::set_annotation_interactive(app, false, true); }));
        ASSERT_TRUE(wait_until([&] { return x.geometry(canvas).viewable; }, 5s));
        EXPECT_EQ(x.geometry(canvas), (XDisplay::Geometry{0, 0, 1920, 1080, true}));
        EXPECT_TRUE(x.above(canvas, main));
        EXPECT_TRUE(std::ranges::count(x.atoms(canvas, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
        EXPECT_FALSE(x.accepts_focus(canvas));
        ASSERT_TRUE(wait_until([&] { return seen.ready_of("annotation-canvas") > 0; }, 20s));
        EXPECT_TRUE(wait_until([&] { return x.pixel(700, 400) == kRed; }, 10s))
            << std::hex << x.pixel(700, 400);
        // The main page beneath shows through (painted by now, unless the machine is slow).
        EXPECT_TRUE(wait_until([&] { return x.pixel(300, 300) == kGreen; }, 10s))
            << std::hex << x.pixel(300, 300) << " main " << describe(x.geometry(main));
        click(300, 300);
        EXPECT_TRUE(wait_until([&] { return seen.pressed_on("main") == 1; }, 5s));
        EXPECT_EQ(seen.pressed_on("annotation-canvas"), 0);

        // Interactive: the canvas takes the press, and still not the focus.
        ASSERT_TRUE(on_main(app, [&] { return sa::set_annotation_interactive(app, true, false); }));
        std::this_thread::sleep_for(200ms);  // the new input shape reaches the server
        click(300, 310);
        EXPECT_TRUE(wait_until([&] { return seen.pressed_on("annotation-canvas") == 1; }, 5s));
        EXPECT_EQ(seen.pressed_on("main"), 1);
        EXPECT_NE(x.focus(), canvas);
        // The window manager raised the clicked canvas; the toolbar stays above it, and the
        // user's next click, meant for the toolbar, reaches it.
        EXPECT_TRUE(wait_until([&] { return x.above(toolbar, canvas); }, 5s));
        ASSERT_TRUE(wait_until([&] { return seen.ready_of("annotation-toolbar") > 0; }, 20s));
        click(1150, 60);  // clear of the pixels looked at below, which the pointer would cover
        EXPECT_TRUE(wait_until([&] { return seen.pressed_on("annotation-toolbar") == 1; }, 5s));
        EXPECT_EQ(seen.pressed_on("annotation-canvas"), 1);
        click(300, 320);  // and again, after the canvas was raised once more
        EXPECT_TRUE(wait_until([&] { return seen.pressed_on("annotation-canvas") == 2; }, 5s));
        click(1150, 60);
        EXPECT_TRUE(wait_until([&] { return seen.pressed_on("annotation-toolbar") == 2; }, 5s));
        EXPECT_TRUE(x.above(toolbar, canvas));

        // The client's own capture of the monitor leaves both windows out.
        auto last = std::make_shared<LastFrame>();
        auto monitor = platform::primary_monitor();
        ASSERT_TRUE(monitor);
        EXPECT_TRUE(platform::run_capture(*monitor, {}, platform::handler_kind<KeepLast>(last)));
        ASSERT_GE(last->frames, 1);
        EXPECT_EQ(last->pixel(700, 400), kGreen) << "the canvas's drawing is not captured";
        EXPECT_EQ(last->pixel(720, 50), kGreen) << "the toolbar is not captured";
        EXPECT_EQ(x.pixel(720, 50), kBlue) << "while the screen shows it";

        // Close hides both and tells the pages.
        ASSERT_TRUE(on_main(app, [&] { return sa::close_annotation_overlay(app); }));
        EXPECT_TRUE(wait_until(
            [&] { return !x.geometry(canvas).viewable && !x.geometry(toolbar).viewable; }, 5s));
        EXPECT_TRUE(wait_until(
            [&] {
                std::lock_guard guard(seen.mutex);
                return seen.closed == std::vector<std::string>{"{\"payload\":null}"};
            },
            5s));
        EXPECT_EQ(on_main(app, [&] { return sa::is_annotation_canvas_visible(app); }), false);
    });
}

// Without a compositor a transparent window's clear pixels would be black: while the pointer
// passes through the canvas it shows only what its page painted (the red square stands for the
// strokes) and leaves the screen around it live; while the user draws, it shows the screen as it
// was beneath its drawing.
TEST(ScreenAnnotationWindows, WithoutACompositorTheCanvasNeverBlacksOutTheScreen) {
    ASSERT_FALSE(testing_support::compositor_running());
    run_client([](atrium::AppHandle& app, Seen& seen) {
        XDisplay x;
        ASSERT_TRUE(wait_until([&] { return seen.ready_of("main") > 0; }, 20s));
        // The main page paints a while after its script runs: what the canvas lets through is
        // looked at once it is on the screen.
        ASSERT_TRUE(wait_until([&] { return x.pixel(300, 300) == kGreen; }, 20s))
            << std::hex << x.pixel(300, 300);
        ASSERT_TRUE(on_main(app, [&] { return sa::open_annotation_overlay(app, std::nullopt); }));
        const Window canvas = xid(app, "annotation-canvas");

        ASSERT_TRUE(on_main(app, [&] { return sa::set_annotation_interactive(app, false, true); }));
        ASSERT_TRUE(wait_until([&] { return x.geometry(canvas).viewable; }, 5s));
        ASSERT_TRUE(wait_until([&] { return seen.ready_of("annotation-canvas") > 0; }, 20s));
        EXPECT_TRUE(wait_until([&] { return x.pixel(700, 400) == kRed; }, 10s))
            << std::hex << x.pixel(700, 400);
        EXPECT_EQ(x.pixel(300, 300), kGreen) << std::hex << x.pixel(300, 300);
        click(300, 300);
        EXPECT_TRUE(wait_until([&] { return seen.pressed_on("main") == 1; }, 5s));

        ASSERT_TRUE(on_main(app, [&] { return sa::set_annotation_interactive(app, true, false); }));
        EXPECT_TRUE(wait_until([&] { return !x.shaped(canvas); }, 5s));
        // The backdrop shows at once, the page over it at the window's next frame.
        EXPECT_TRUE(wait_until([&] { return x.pixel(700, 400) == kRed; }, 5s))
            << std::hex << x.pixel(700, 400);
        EXPECT_EQ(x.pixel(300, 300), kGreen) << std::hex << x.pixel(300, 300);
        click(300, 310);
        EXPECT_TRUE(wait_until([&] { return seen.pressed_on("annotation-canvas") == 1; }, 5s));
        EXPECT_EQ(seen.pressed_on("main"), 1);
    });
}

// However drawing is switched off, the screen under the canvas is live again: a window beneath
// that changes shows each change, and the page's drawing stays shown.
TEST(ScreenAnnotationWindows, WithoutACompositorTheScreenIsLiveAgainWhenDrawingIsSwitchedOff) {
    ASSERT_FALSE(testing_support::compositor_running());
    run_client([](atrium::AppHandle& app, Seen& seen) {
        XDisplay x;
        ASSERT_TRUE(wait_until([&] { return seen.ready_of("main") > 0; }, 20s));
        PlainWindow beneath(x, 100, 750, 200, 200);
        beneath.fill(kBlue);
        ASSERT_TRUE(wait_until([&] { return x.pixel(200, 850) == kBlue; }, 5s));
        // Built first with the toolbar hidden, as the client's start-up does.
        ASSERT_TRUE(
            on_main(app, [&] { return sa::prewarm_annotation_overlay(app, std::nullopt); }));
        ASSERT_TRUE(on_main(app, [&] { return sa::open_annotation_overlay(app, std::nullopt); }));
        const Window canvas = xid(app, "annotation-canvas");
        ASSERT_TRUE(on_main(app, [&] { return sa::set_annotation_interactive(app, false, true); }));
        ASSERT_TRUE(wait_until([&] { return seen.ready_of("annotation-canvas") > 0; }, 20s));
        ASSERT_TRUE(x.above(canvas, beneath.id()));

        auto interactive = [&](bool on, bool keep_visible) {
            ASSERT_TRUE(on_main(
                app, [&] { return sa::set_annotation_interactive(app, on, keep_visible); }));
        };
        struct Case {
            const char* name;
            std::function<void()> switch_off;
        };
        const Case cases[] = {
            {"after the backdrop was taken",
             [&] {
                 interactive(true, true);
                 EXPECT_TRUE(wait_until([&] { return !x.shaped(canvas); }, 5s));
                 interactive(false, true);
             }},
            {"while the backdrop is still to be taken",
             [&] {
                 interactive(true, true);
                 interactive(false, true);
             }},
            {"quick toggles",
             [&] {
                 for (int i = 0; i < 3; ++i) {
                     interactive(true, true);
                     interactive(false, true);
                 }
             }},
            {"a tenth of a second after it was switched on",
             [&] {
                 interactive(true, true);
                 std::this_thread::sleep_for(100ms);
                 interactive(false, true);
             }},
            {"hidden, then shown letting the pointer through",
             [&] {
                 interactive(true, true);
                 EXPECT_TRUE(wait_until([&] { return !x.shaped(canvas); }, 5s));
                 interactive(false, false);
                 interactive(false, true);
             }},
            {"closed and opened again",
             [&] {
                 ASSERT_TRUE(on_main(app, [&] { return sa::close_annotation_overlay(app); }));
                 ASSERT_TRUE(
                     on_main(app, [&] { return sa::open_annotation_overlay(app, std::nullopt); }));
                 interactive(false, true);
                 interactive(true, true);
                 EXPECT_TRUE(wait_until([&] { return !x.shaped(canvas); }, 5s));
                 interactive(false, true);
             }},
        };
        unsigned long colour = kBlue;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.switch_off();
            for (unsigned long next : {kMagenta, kBlue}) {
                beneath.fill(next);
                EXPECT_TRUE(wait_until([&] { return x.pixel(200, 850) == next; }, 5s))
                    << std::hex << x.pixel(200, 850) << " where the window beneath was " << colour
                    << " and is now " << next;
                colour = next;
            }
            EXPECT_TRUE(wait_until([&] { return x.pixel(700, 400) == kRed; }, 10s))
                << std::hex << x.pixel(700, 400);
        }
    });
}

// A dense drawing (hundreds of strokes over the whole monitor) while the pointer passes through:
// each pixel of the screen shows either the drawing or the live screen beneath, never black and
// never what the screen beneath showed before.
TEST(ScreenAnnotationWindows, WithoutACompositorADenseDrawingKeepsTheScreenLiveAndNothingBlack) {
    ASSERT_FALSE(testing_support::compositor_running());
    run_client(
        [](atrium::AppHandle& app, Seen& seen) {
            XDisplay x;
            constexpr unsigned long kOne = 0x336699, kOther = 0x996633;  // neither used by a page
            ASSERT_TRUE(wait_until([&] { return seen.ready_of("main") > 0; }, 20s));
            // Beneath the canvas: the main window, and the desktop's background of one colour.
            RootBackground beneath{x};
            beneath.fill(kOne);
            ASSERT_TRUE(wait_until([&] { return x.pixel(1500, 900) == kOne; }, 5s));
            ASSERT_TRUE(
                on_main(app, [&] { return sa::open_annotation_overlay(app, std::nullopt); }));
            ASSERT_TRUE(
                on_main(app, [&] { return sa::set_annotation_interactive(app, false, true); }));
            ASSERT_TRUE(wait_until([&] { return seen.ready_of("annotation-canvas") > 0; }, 20s));
            ASSERT_TRUE(wait_until([&] { return x.pixel(700, 400) == kRed; }, 10s))
                << std::hex << x.pixel(700, 400);

            // A stroke pixel is red over black where the stroke's edge is half clear or more.
            auto stroke = [](std::uint32_t p) { return (p & 0xFFFF) == 0 && p >= 0x800000; };
            struct Count {
                int black = 0, stale = 0, stroke = 0;
            };
            auto count = [&](unsigned long stale_colour) {
                Count n;
                for (std::uint32_t p : x.pixels(0, 0, 1920, 1080)) {
                    if (p == 0) ++n.black;
                    if (p == stale_colour) ++n.stale;
                    if (stroke(p)) ++n.stroke;
                }
                return n;
            };
            int drawn = count(kOther).stroke;
            for (int total : {150, 300, 450}) {
                SCOPED_TRACE(std::to_string(total) + " strokes");
                ASSERT_TRUE(app.get_webview_window("annotation-canvas")
                                ->eval("strokes(150, " + std::to_string(total) + ")"));
                // The drawing shows, and at no moment is any of the screen black.
                Count n;
                EXPECT_TRUE(wait_until(
                    [&] {
                        n = count(kOther);
                        EXPECT_EQ(n.black, 0);
                        return n.stroke > drawn + 100000;  // 150 strokes cover about 170,000
                    },
                    20s))
                    << n.stroke << " pixels of strokes, " << drawn << " before";
                drawn = n.stroke;
                // What lies beneath changes and shows its change wherever the drawing is not.
                for (unsigned long next : {kOther, kOne}) {
                    const unsigned long before = next == kOther ? kOne : kOther;
                    beneath.fill(next);
                    EXPECT_TRUE(wait_until(
                        [&] {
                            n = count(before);
                            return n.stale == 0 && n.black == 0;
                        },
                        5s))
                        << n.stale << " pixels still " << std::hex << before << ", " << std::dec
                        << n.black << " black";
                }
            }
            // A small stroke over part of the page shows as well.
            ASSERT_TRUE(app.get_webview_window("annotation-canvas")
                            ->eval("const g = c.getContext('2d'); g.fillStyle = '#ff0000';"
                                   "g.fillRect(1870, 1040, 30, 30);"));
            EXPECT_TRUE(wait_until([&] { return x.pixel(1885, 1055) == kRed; }, 10s))
                << std::hex << x.pixel(1885, 1055);
            EXPECT_EQ(count(kOther).black, 0);
        },
        // Each full read of the screen and each new drawing is slow on busy cores.
        300s);
}

// A compositing manager that starts while the canvas lets the pointer through takes it over with
// no black frame: the screen under the canvas, read all the while on a connection of its own,
// shows the desktop or the drawing until the canvas shows composited.
TEST(ScreenAnnotationWindows, ACompositorStartingUnderTheCanvasNeverBlacksOutTheScreen) {
    ASSERT_FALSE(testing_support::compositor_running());
    run_client([](atrium::AppHandle& app, Seen& seen) {
        XDisplay x;
        constexpr unsigned long kDesk = 0x336699;
        RootBackground beneath{x};
        beneath.fill(kDesk);
        ASSERT_TRUE(wait_until([&] { return seen.ready_of("main") > 0; }, 20s));
        ASSERT_TRUE(wait_until([&] { return x.pixel(1500, 900) == kDesk; }, 5s));
        ASSERT_TRUE(on_main(app, [&] { return sa::open_annotation_overlay(app, std::nullopt); }));
        const Window canvas = xid(app, "annotation-canvas");
        ASSERT_TRUE(on_main(app, [&] { return sa::set_annotation_interactive(app, false, true); }));
        ASSERT_TRUE(wait_until([&] { return seen.ready_of("annotation-canvas") > 0; }, 20s));
        ASSERT_TRUE(wait_until([&] { return x.pixel(700, 400) == kRed; }, 10s))
            << std::hex << x.pixel(700, 400);
        ASSERT_TRUE(x.shaped(canvas));

        std::atomic<bool> reading{true};
        std::atomic<int> reads{0}, black{0};
        std::thread reader([&] {
            XDisplay own;
            while (reading) {
                for (std::uint32_t p : own.pixels(600, 350, 1100, 650)) black += p == 0;
                ++reads;
            }
        });
        {
            testing_support::Compositor compositor(testing_support::Compositor::Shadows::kSoft);
            EXPECT_TRUE(compositor.running());
            EXPECT_TRUE(wait_until([&] { return !x.shaped(canvas); }, 20s));
            // The compositor draws the desktop's background its own way (a grey of its own where
            // no picture is set): only the drawing is looked for.
            EXPECT_TRUE(wait_until([&] { return x.pixel(700, 400) == kRed; }, 10s))
                << std::hex << x.pixel(700, 400);
            // A few reads of the canvas drawn by the compositor as well.
            const int after = reads + 3;
            EXPECT_TRUE(wait_until([&] { return reads >= after; }, 20s));
            reading = false;
            reader.join();
        }
        EXPECT_GT(reads, 3);
        EXPECT_EQ(black, 0) << "black pixels over " << reads << " reads";
    });
}

TEST(VideoOverlayWindow, AppearsMagentaWhereItIsPutAndGoesOnStop) {
    namespace vo = app_lib::video_overlay_spike;
    XDisplay x;
    ASSERT_TRUE(vo::start_overlay_spike());
    Window w = 0;
    ASSERT_TRUE(wait_until([&] { return (w = x.by_class("TavrixVideoOverlaySpike")) != 0; }, 5s));
    EXPECT_TRUE(wait_until(
        [&] {
            return x.geometry(w) == XDisplay::Geometry{0, 0, 100, 100, true};
        },
        5s))
        << describe(x.geometry(w));
    EXPECT_TRUE(wait_until([&] { return x.pixel(50, 50) == kMagenta; }, 5s))
        << std::hex << x.pixel(50, 50);
    EXPECT_FALSE(x.accepts_focus(w));
    EXPECT_NE(x.focus(), w);
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"})
        EXPECT_TRUE(std::ranges::count(x.atoms(w, "_NET_WM_STATE"), state)) << state;

    ASSERT_TRUE(vo::update_overlay_rect(300, 200, 150, 100));
    EXPECT_TRUE(wait_until(
        [&] {
            return x.geometry(w) == XDisplay::Geometry{300, 200, 150, 100, true};
        },
        5s));
    EXPECT_TRUE(wait_until([&] { return x.pixel(440, 290) == kMagenta; }, 5s));
    EXPECT_NE(x.pixel(50, 50), kMagenta);

    vo::stop_overlay_spike();
    EXPECT_EQ(x.by_class("TavrixVideoOverlaySpike"), 0ul) << "gone when stop answers";
}

}  // namespace
