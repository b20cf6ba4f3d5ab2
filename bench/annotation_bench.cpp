// A new stroke's time to the screen on the annotation canvas letting the pointer through: from
// the page being told to draw it to its pixels read from the screen (every ~1 ms), over a
// drawing of 0 and 300 strokes, without a compositing manager and under xcompmgr. Needs a
// display with a window manager (the canvas covers the primary monitor) and xcompmgr.
// Usage: annotation_bench [strokes per case]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "screen_annotation/AnnotationCommands.h"
#include "support/Compositor.h"
#include "support/PageApp.h"
#include "support/Subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace sa = app_lib::screen_annotation;

// A transparent canvas page: `strokes(n, seed)` draws n random strokes in blue, `mark(x, y)` a
// short red stroke at (x, y).
const std::string kCanvasPage = R"(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:transparent}canvas{position:absolute;left:0;top:0}
</style></head><body><script>
const c = document.createElement("canvas");
c.width = innerWidth; c.height = innerHeight;
document.body.appendChild(c);
const g = c.getContext("2d");
g.lineWidth = 3; g.lineCap = g.lineJoin = "round";
function strokes(n, seed) {
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  g.strokeStyle = "#0000ff";
  for (let i = 0; i < n; ++i) {
    let x = random() * c.width, y = random() * c.height;
    g.beginPath(); g.moveTo(x, y);
    for (let k = 4 + Math.floor(random() * 9); k > 0; --k)
      g.lineTo(x += (random() - 0.5) * 160, y += (random() - 0.5) * 160);
    g.stroke();
  }
}
function mark(x, y) {
  g.strokeStyle = "#ff0000"; g.lineWidth = 8;
  g.beginPath(); g.moveTo(x - 10, y); g.lineTo(x + 10, y); g.stroke();
  g.lineWidth = 3;
}
window.__ATRIUM__.invoke("bench_ready");
</script></body></html>)";

// Reads one pixel of the root window and keeps only its low 24 bits (RGB). A failed read answers
// 0xFFFFFFFF, which no masked pixel can equal, so a failure never counts as the red mark 0xFF0000.
unsigned long pixel(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
}

// Times `count` marks, each drawn through the canvas page's mark() and polled on screen until it
// turns red. `next` is carried across calls so every case uses new grid cells. For example, next =
// 17 gives x = 100 + 1·110 = 210 and y = 200 + 1·110 = 310. The grid has 16×8 = 128 cells and then
// wraps.
void measure(atrium::AppHandle& app, Display* d, const char* name, int count, int& next) {
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < count; ++i, ++next) {
        const int x = 100 + (next % 16) * 110,
                  y = 200 + (next / 16 % 8) * 110;  // below the toolbar
        // A cell already red from an earlier mark would read as shown at once, so it is skipped.
        // The skip still uses up one of the `count` tries, so fewer strokes may be timed.
        if (pixel(d, x, y) == 0xFF0000) continue;
        const auto start = Clock::now();
        (void)app.get_webview_window("annotation-canvas")
            ->eval("mark(" + std::to_string(x) + ", " + std::to_string(y) + ")");
        bool shown = false;
        // `shown` is set inside the condition, so after the loop it tells a found mark from the 10
        // s timeout.
        while (Clock::now() - start < 10s && !(shown = pixel(d, x, y) == 0xFF0000))
            std::this_thread::sleep_for(1ms);
        if (!shown) {
            // Marks not seen within 10 s are counted apart and kept out of the timings.
            ++lost;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(300ms);  // the shape's later looks settle
    }
    // Sorting lets the printout take percentiles by index. With 20 timings, the median is ms[10]
    // and p90 is ms[18].
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("%-34s no stroke shown (%d)\n", name, lost);
        return;
    }
    std::printf(
        "%-34s median %7.1f ms  p90 %7.1f ms  max %7.1f ms  (%zu strokes, %d not shown in 10 s)\n",
        name, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), ms.size(), lost);
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults to 20 strokes per case. A non-numeric argument makes atoi return 0, and max raises
    // that to 1.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // The first case of each pair must run with no compositing manager, so the run stops if one is
    // already there.
    if (testing_support::compositor_running()) {
        std::fprintf(stderr, "a compositing manager runs already: stop it first\n");
        return 1;
    }
    // Serves a plain main page plus the canvas page and an empty toolbar page at the annotation
    // paths. When the context cannot be made, the program exits with 1.
    auto context = testing_support::page_app_context(
        "bench.annotation",
        {{"/index.html", "<!doctype html><html><body style=\"background:#336699\"></body></html>"},
         {"/desktop-annotation/canvas", kCanvasPage},
         {"/desktop-annotation/toolbar", "<!doctype html><html><body></body></html>"}});
    if (!context) return 1;
    std::promise<void> ready;
    atrium::Builder builder;
    // The canvas page calls "bench_ready" once its script has set up the canvas. That call fulfils
    // the promise the driver waits on, and every other command goes to the application's own
    // handler.
    builder.invoke_handler([&ready](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "bench_ready") {
            call.responder.resolve(nullptr);
            ready.set_value();
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
    std::thread driver;
    // The measuring runs on its own thread so that the main thread stays free to run the event
    // loop. Overlay calls are sent back to the main thread and waited on.
    builder.setup([&](atrium::App& app) -> atrium::Result<void> {
        driver = std::thread([&ready, count, handle = app.handle()]() mutable {
            Display* d = XOpenDisplay(nullptr);
            auto on_main = [&](auto fn) { return handle.run_on_main_and_wait(fn); };
            // The steps are joined with && so each one runs only if the one before it succeeded:
            // open the display, open the overlay, set its interactivity, then wait up to 30 s for
            // the page.
            if (d && on_main([&] { return sa::open_annotation_overlay(handle, std::nullopt); }) &&
                on_main([&] { return sa::set_annotation_interactive(handle, false, true); }) &&
                ready.get_future().wait_for(30s) == std::future_status::ready) {
                std::this_thread::sleep_for(1s);
                int next = 0;
                // The 300 strokes are drawn once with seed 7. Each count is measured first without
                // a compositing manager and then under xcompmgr.
                for (int drawn : {0, 300}) {
                    if (drawn)
                        (void)handle.get_webview_window("annotation-canvas")
                            ->eval("strokes(" + std::to_string(drawn) + ", 7)");
                    std::this_thread::sleep_for(2s);
                    const std::string over = " over " + std::to_string(drawn) + " strokes";
                    measure(handle, d, ("no compositor" + over).c_str(), count, next);
                    // The compositor object lives until the end of this loop pass, so the xcompmgr
                    // measurement runs while it exists.
                    testing_support::Compositor compositor;
                    std::this_thread::sleep_for(1s);
                    measure(handle, d, ("xcompmgr" + over).c_str(), count, next);
                }
            } else {
                std::fprintf(stderr, "the canvas did not open\n");
            }
            if (d) XCloseDisplay(d);
            // Ending the application from the driver lets run() on the main thread return, on
            // success and on failure alike.
            handle.exit(0);
        });
        return {};
    });
    auto app = builder.build(std::move(*context));
    if (!app) return 1;
    auto code = app->run();
    // The driver is joined only after the event loop has returned, because the driver is the one
    // that makes it exit.
    if (driver.joinable()) driver.join();
    // A run that gives back no exit code counts as failure (1).
    return code ? *code : 1;
}
