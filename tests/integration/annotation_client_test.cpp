// The real client's annotation windows after its start-up build (support/MonitorDesktop.h: three
// monitors of different sizes, the primary one not at the origin): an open puts them over the
// monitor the page names (without a name, the one under the pointer), they follow their monitor
// when the monitors change, and a compositing manager that draws shadows neither dims the screen
// under the shown canvas nor shades the monitor beside it.
#include <gtest/gtest.h>

// After GoogleTest, whose names the X headers' macros would replace.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atrium/Config.h"
#include "support/ClientFixture.h"
#include "support/Compositor.h"
#include "support/MonitorDesktop.h"
#include "support/Screenshot.h"
#include "support/Subprocess.h"
#include "support/TinyHttpServer.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;
using testing_support::DesktopMonitor;
using testing_support::MonitorDesktop;
using testing_support::shell;
using testing_support::wait_until;

// The main page: for each step the server hands it, it closes the overlay, opens it (with the
// index of the monitor at the step's position in the framework's list, or without an index) and
// shows the canvas letting the pointer through, then reports every answer.
const std::string kMainPage = R"html(<!doctype html><html>
<body style="margin:0;background:rgb(192,48,48)"><script>
const A = window.__ATRIUM__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function settle(promise) { try { return { ok: await promise }; } catch (e) { return { error: e }; } }
(async () => {
  for (;;) {
    const step = await (await fetch("/next")).json();
    if (step.wait) { await sleep(100); continue; }
    const r = {};
    if (step.draw_only) {
      r.show = await settle(A.invoke("set_annotation_interactive", { interactive: true, keepVisible: true }));
      await fetch("/done", { method: "POST", body: JSON.stringify(r) });
      continue;
    }
    r.close = await settle(A.invoke("close_annotation_overlay", {}));
    const args = {};
    if (step.at) {
      const monitors = await A.invoke("plugin:window|available_monitors", {});
      args.monitorIndex = monitors.findIndex(
          (m) => m.position.x === step.at[0] && m.position.y === step.at[1]);
    }
    r.open = await settle(A.invoke("open_annotation_overlay", args));
    r.show = await settle(A.invoke("set_annotation_interactive", { interactive: false, keepVisible: true }));
    r.index = args.monitorIndex ?? null;
    await fetch("/done", { method: "POST", body: JSON.stringify(r) });
  }
})();
</script></body></html>)html";

const Json kOk = Json::parse(R"({"ok":null})");

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y
               << (g.viewable ? " viewable" : " not viewable");
}

// Where the window is on the screen, read from the X server.
Geometry geometry_of(const std::string& id) {
    Geometry g;
    if (id.empty()) return g;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return g;
    const ::Window w = std::stoul(id);
    XWindowAttributes a{};
    ::Window child = 0;
    if (XGetWindowAttributes(d, w, &a) &&
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child))
        g = {g.x, g.y, a.width, a.height, a.map_state == IsViewable};
    XCloseDisplay(d);
    return g;
}

// The X id of the client's window with this title, shown or not; empty when there is none.
std::string window_titled(int pid, const std::string& title) {
    return shell("xdotool search --all --pid " + std::to_string(pid) + " --name '^" + title +
                 "$' 2>/dev/null | head -n1");
}

// The extents of the window's bounding shape, relative to the window.
Geometry shape_extents(const std::string& id) {
    Geometry g;
    Display* d = XOpenDisplay(nullptr);
    if (!d || id.empty()) return g;
    int bounding = 0, clip = 0, xc = 0, yc = 0;
    unsigned width = 0, height = 0, wc = 0, hc = 0;
    XShapeQueryExtents(d, std::stoul(id), &bounding, &g.x, &g.y, &width, &height, &clip, &xc, &yc,
                       &wc, &hc);
    XCloseDisplay(d);
    g.width = int(width), g.height = int(height), g.viewable = bounding != 0;
    return g;
}

// Whether the window has a bounding shape of its own.
bool shaped(const std::string& id) {
    Display* d = XOpenDisplay(nullptr);
    if (!d || id.empty()) return false;
    int bounding = 0, clip = 0, x = 0, y = 0, xc = 0, yc = 0;
    unsigned width = 0, height = 0, wc = 0, hc = 0;
    XShapeQueryExtents(d, std::stoul(id), &bounding, &x, &y, &width, &height, &clip, &xc, &yc, &wc,
                       &hc);
    XCloseDisplay(d);
    return bounding != 0;
}

// The screen's pixels in a rectangle, as 0xRRGGBB values row by row; empty when unreadable.
std::vector<unsigned long> screen_pixels(int x, int y, int width, int height) {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height),
                                  AllPlanes, ZPixmap)) {
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i) out.push_back(XGetPixel(image, i, j) & 0xFFFFFF);
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return out;
}

Geometry canvas_over(const DesktopMonitor& m) {
    return {m.x, m.y, m.width, m.height, true};
}
Geometry toolbar_over(const DesktopMonitor& m) {
    return {m.x + (m.width - 500) / 2, m.y + 24, 500, 60, true};
}

class AnnotationClient : public testing_support::ClientFixture {
  protected:
    AnnotationClient()
        : server_([this](const testing_support::HttpRequest& request) {
              std::lock_guard guard(mutex_);
              if (request.path == "/next") {
                  testing_support::HttpAnswer answer{.content_type = "application/json",
                                                     .body = R"({"wait":true})"};
                  if (!steps_.empty()) {
                      answer.body = steps_.front().dump();
                      steps_.pop_front();
                  }
                  return answer;
              }
              if (request.path == "/done") {
                  reports_.push_back(Json::parse(request.body));
                  return testing_support::HttpAnswer{};
              }
              // The canvas page paints a 50x50 square at (100, 100), else nothing.
              if (request.path.starts_with("/desktop-annotation/canvas"))
                  return testing_support::HttpAnswer{
                      .body =
                          "<!doctype html><html><body style=\"background:transparent\"><div "
                          "style=\"position:fixed;left:100px;top:100px;width:50px;"
                          "height:50px;background:#00f\"></div></body></html>"};
              return testing_support::TinyHttpServer::page(kMainPage)(request);
          }) {}

    // Starts the client on its pages and waits for its start-up build of both windows.
    void start(std::vector<std::string> env = {}) {
        ASSERT_GT(server_.port(), 0);
        env.push_back("TAVRIX_DEV=1");
        env.push_back("TAVRIX_DEV_URL_FOR_TESTING=" + server_.origin() + "/");
        client_ = start_client(std::move(env));
        ASSERT_TRUE(client_->wait_while_running(
            [&] {
                canvas_ = window_titled(client_->pid(), "Tavrix Screen Annotation Canvas");
                toolbar_ = window_titled(client_->pid(), "Tavrix Screen Annotation Toolbar");
                return !canvas_.empty() && !toolbar_.empty();
            },
            kStartLimit))
            << client_->stderr_text();
    }

    // Has the page open the overlay (over the monitor at `at`, or without an index) and show the
    // canvas; answers the page's report.
    Json open_and_show(std::optional<std::pair<int, int>> at) {
        return step(at ? Json{{"at", {at->first, at->second}}} : Json::object());
    }
    // Has the page let the canvas take the pointer; answers the page's report.
    Json draw() { return step(Json{{"draw_only", true}}); }

    Json step(Json what) {
        std::size_t before = 0;
        {
            std::lock_guard guard(mutex_);
            before = reports_.size();
            steps_.push_back(std::move(what));
        }
        Json report;
        EXPECT_TRUE(client_->wait_while_running(
            [&] {
                std::lock_guard guard(mutex_);
                if (reports_.size() == before) return false;
                report = reports_.back();
                return true;
            },
            30s))
            << client_->stderr_text();
        return report;
    }

    std::mutex mutex_;  // guards steps_ and reports_
    std::deque<Json> steps_;
    std::vector<Json> reports_;
    testing_support::TinyHttpServer server_;
    std::unique_ptr<testing_support::Subprocess> client_;
    std::string canvas_, toolbar_;
};

TEST_F(AnnotationClient, OpensOverTheMonitorAskedForAfterTheStartUpBuiltItElsewhere) {
    MonitorDesktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    const auto& [left, primary, right] = MonitorDesktop::kMonitors;
    // The start-up build goes over the monitor under the pointer.
    testing_support::warp_pointer({left.x + 100, left.y + 100});
    ASSERT_NO_FATAL_FAILURE(start());

    struct Step {
        const char* name;
        std::optional<DesktopMonitor> asked;
        const DesktopMonitor* pointer;  // where the pointer is moved first, if anywhere
        DesktopMonitor expected;
    };
    const Step steps[] = {
        {"no index: where the start-up built them", std::nullopt, nullptr, left},
        {"another monitor", right, nullptr, right},
        {"the primary monitor", primary, nullptr, primary},
        {"no index: under the pointer now", std::nullopt, &right, right},
        {"the same monitor again", right, nullptr, right},
        {"back to the first", left, nullptr, left},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.pointer)
            testing_support::warp_pointer({step.pointer->x + 100, step.pointer->y + 100});
        auto at =
            step.asked ? std::optional(std::pair(step.asked->x, step.asked->y)) : std::nullopt;
        const Json report = open_and_show(at);
        EXPECT_EQ(report["open"], kOk) << report.dump();
        EXPECT_EQ(report["show"], kOk) << report.dump();
        if (step.asked) {
            EXPECT_GE(report["index"].get<int>(), 0) << report.dump();
        }
        EXPECT_TRUE(wait_until(
            [&] {
                return geometry_of(canvas_) == canvas_over(step.expected) &&
                       geometry_of(toolbar_) == toolbar_over(step.expected);
            },
            5s))
            << "canvas " << geometry_of(canvas_) << ", toolbar " << geometry_of(toolbar_);
    }
}

// When a monitor changes mode, moves or is turned off, the windows over it lie wholly on a
// monitor again: on it, fitted to its new place and size, or on the primary once it is gone.
TEST_F(AnnotationClient, FollowsItsMonitorThroughModeChangesMovesAndTurningOff) {
    MonitorDesktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    const auto& [left, primary, right] = MonitorDesktop::kMonitors;
    testing_support::warp_pointer({primary.x + 100, primary.y + 100});
    desktop.run("xrandr --addmode DUMMY2 800x600");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(open_and_show(std::pair(right.x, right.y))["show"], kOk);
    ASSERT_TRUE(wait_until([&] { return geometry_of(canvas_) == canvas_over(right); }, 5s));

    struct Step {
        const char* name;
        std::string xrandr;
        DesktopMonitor expected;
    };
    const Step steps[] = {
        {"another mode", "--output DUMMY2 --mode 800x600", {"DUMMY2", 3200, 200, 800, 600, false}},
        {"moved", "--output DUMMY2 --pos 3200x0", {"DUMMY2", 3200, 0, 800, 600, false}},
        {"turned off", "--output DUMMY2 --off", primary},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        desktop.run("xrandr " + step.xrandr + " 2>&1");
        EXPECT_TRUE(wait_until(
            [&] {
                return geometry_of(canvas_) == canvas_over(step.expected) &&
                       geometry_of(toolbar_) == toolbar_over(step.expected);
            },
            10s))
            << "canvas " << geometry_of(canvas_) << ", toolbar " << geometry_of(toolbar_);
    }
}

// At scale 2 without a compositing manager, the screen the drawing canvas shows beneath its page
// is the screen as it was, pixel for pixel: a grid of 1-pixel lines every 7 pixels stays so; and
// letting the pointer through, the canvas shows what its page paints where the page paints it.
TEST_F(AnnotationClient, AtScaleTwoTheDrawingBackdropMatchesTheScreenPixelForPixel) {
    MonitorDesktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    const auto& [left, primary, right] = MonitorDesktop::kMonitors;
    testing_support::warp_pointer({primary.x + 40, primary.y + primary.height - 40});
    ASSERT_NO_FATAL_FAILURE(start({"GDK_SCALE=2"}));
    ASSERT_EQ(open_and_show(std::pair(right.x / 2, right.y / 2))["show"], kOk);
    ASSERT_TRUE(wait_until([&] { return geometry_of(canvas_) == canvas_over(right); }, 5s));

    // The grid: the screen's own background (nothing restacks the root), a 7x7 tile with a dark
    // line along its top and left, on the right monitor, where no window of the client lies.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    const ::Window root = DefaultRootWindow(d);
    const int gx = right.x + 300, gy = right.y + 200, gw = 400, gh = 300;
    const Pixmap tile = XCreatePixmap(d, root, 7, 7, unsigned(DefaultDepth(d, 0)));
    GC gc = XCreateGC(d, tile, 0, nullptr);
    XSetForeground(d, gc, 0xF0F0F0);
    XFillRectangle(d, tile, gc, 0, 0, 7, 7);
    XSetForeground(d, gc, 0x202020);
    XDrawLine(d, tile, gc, 0, 0, 6, 0);
    XDrawLine(d, tile, gc, 0, 0, 0, 6);
    XSetWindowBackgroundPixmap(d, root, tile);
    XClearWindow(d, root);
    XSync(d, False);

    std::vector<unsigned long> before;
    ASSERT_TRUE(wait_until(
        [&] {
            auto now = screen_pixels(gx + 20, gy + 20, gw - 40, gh - 40);
            const bool settled =
                !now.empty() && now == before &&
                std::ranges::count(now, 0x202020ul) + std::ranges::count(now, 0xF0F0F0ul) ==
                    std::ptrdiff_t(now.size());
            before = std::move(now);
            return settled;
        },
        10s))
        << "the grid has not shown";
    ASSERT_EQ(draw()["show"], kOk);
    ASSERT_TRUE(wait_until([&] { return !shaped(canvas_); }, 10s));
    // The backdrop is painted a frame after the canvas shows whole: watch for a while.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        const auto now = screen_pixels(gx + 20, gy + 20, gw - 40, gh - 40);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < now.size() && i < before.size(); ++i)
            differ += now[i] != before[i];
        ASSERT_EQ(differ, 0u) << "pixels that differ from the screen beneath";
        ASSERT_FALSE(shaped(canvas_));
        std::this_thread::sleep_for(100ms);
    }

    // Letting the pointer through, the canvas is shaped to what its page paints, in device pixels.
    ASSERT_EQ(open_and_show(std::pair(right.x / 2, right.y / 2))["show"], kOk);
    EXPECT_TRUE(wait_until(
        [&] {
            return shape_extents(canvas_) == Geometry{200, 200, 100, 100, true};
        },
        10s))
        << shape_extents(canvas_);
    XSetWindowBackground(d, root, 0);
    XClearWindow(d, root);
    XFreeGC(d, gc);
    XFreePixmap(d, tile);
    XCloseDisplay(d);
}

// Under a compositing manager that draws soft shadows and was running before the client, the
// canvas the start-up built leaves the screen beneath it as it was: no shadow dims the monitor it
// covers, none spills onto the monitors beside it. (xcompmgr -c shadows every window whatever it
// asks, so it cannot stand here.)
TEST_F(AnnotationClient, AShadowDrawingCompositorLeavesTheScreenUnderTheCanvasAsItWas) {
    MonitorDesktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    testing_support::Compositor compositor(testing_support::Compositor::Shadows::kSoft);
    ASSERT_TRUE(compositor.running());
    const auto& [left, primary, right] = MonitorDesktop::kMonitors;
    testing_support::warp_pointer({primary.x + 40, primary.y + primary.height - 40});
    ASSERT_NO_FATAL_FAILURE(start());

    struct Point {
        const char* where;
        int x, y;
    };
    const Point points[] = {
        {"the covered monitor's middle", primary.x + primary.width / 2, primary.y + 600},
        {"the covered monitor's left edge", primary.x + 4, primary.y + 500},
        {"the covered monitor's bottom right", primary.x + primary.width - 6,
         primary.y + primary.height - 6},
        {"the left monitor beside it", left.x + left.width - 8, left.y + 500},
        {"the right monitor beside it", right.x + 8, right.y + 300},
    };
    const int screen_width = right.x + right.width;
    auto pixels = [&] {
        const auto screen = testing_support::read_screen_bgra();
        std::vector<std::array<int, 3>> seen;
        for (const auto& p : points) {
            const std::size_t at = (std::size_t(p.y) * screen_width + p.x) * 4;
            seen.push_back(screen.size() > at + 2
                               ? std::array<int, 3>{screen[at + 2], screen[at + 1], screen[at]}
                               : std::array<int, 3>{-1, -1, -1});
        }
        return seen;
    };
    // The desktop at rest before the canvas shows: the main page painted in the middle of the
    // monitor, where the window manager put its window.
    std::vector<std::array<int, 3>> before;
    ASSERT_TRUE(wait_until(
        [&] {
            auto now = pixels();
            const bool settled = now == before && now[0] == std::array<int, 3>{192, 48, 48};
            before = std::move(now);
            return settled;
        },
        20s))
        << "the main page has not shown";

    const Json report = open_and_show(std::pair(primary.x, primary.y));
    ASSERT_EQ(report["show"], kOk) << report.dump();
    ASSERT_TRUE(wait_until([&] { return geometry_of(canvas_) == canvas_over(primary); }, 5s));
    // A shadow comes a few frames after the windows' last restack: watch for a while.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        const auto now = pixels();
        for (std::size_t i = 0; i < now.size(); ++i) {
            bool same = true;
            for (int c = 0; c < 3; ++c) same = same && std::abs(now[i][c] - before[i][c]) <= 8;
            ASSERT_TRUE(same) << points[i].where << ": " << now[i][0] << "," << now[i][1] << ","
                              << now[i][2] << " where it was " << before[i][0] << ","
                              << before[i][1] << "," << before[i][2];
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace
