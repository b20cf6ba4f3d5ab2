// A page's paint-to-screen time in the real web view (needs a display with a window manager;
// scripts/run-style Xvfb with openbox works):
//   Paint/other_windows:N/recording:R/full_screen:F
//                  the page fills its whole window (800x600, or the whole screen when F is 1) on a
//                  canvas at every animation frame with a colour that encodes its clock (the low 24
//                  bits of Date.now(), in ms); a reader of its own X connection reads one pixel of
//                  the screen every ~1 ms and, at each change, takes its own clock less the painted
//                  one. With N other programs' windows on the screen and, when R is 1, a recording
//                  of the monitor running: the median, 90th percentile and largest paint-to-screen
//                  times, and how many new paints a second reached the screen. Beside them what the
//                  painting costs: the X server's CPU (of one core, in %) and the pages it faulted
//                  in per paint that reached the screen (a server that gets fresh memory for
//                  every frame falls behind), and this process's CPU, which holds the window's UI
//                  thread. The server's figures need a local server whose lock file
//                  names it (/tmp/.X<n>-lock, as Xvfb and Xorg write it).
//
// The event loop runs on the main thread; the benchmarks run on a thread of their own and drive
// the page with events.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PageBench.h"
#include "ProcessStat.h"
#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "local_recording/LocalRecordingState.h"
#include "platform/Process.h"
#include "support/OtherWindows.h"
#include "support/PageApp.h"
#include "support/Subprocess.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;

constexpr double kSeconds = 6;
// A point of the screen inside the page's window, which the window manager places at the top
// left; the other windows lie right of it.
constexpr int kProbeX = 200, kProbeY = 200;

constexpr const char* kPage = R"html(<!doctype html><html>
<body style="margin:0;overflow:hidden"><canvas id="c" style="display:block"></canvas><script>
const A = window.__ATRIUM__;
const c = document.getElementById("c"), g = c.getContext("2d");
(function paint() {
  if (c.width !== innerWidth || c.height !== innerHeight) { c.width = innerWidth; c.height = innerHeight; }
  const t = Date.now() & 0xffffff;
  g.fillStyle = `rgb(${(t >> 16) & 255},${(t >> 8) & 255},${t & 255})`;
  g.fillRect(0, 0, c.width, c.height);
  requestAnimationFrame(paint);
})();
A.event.listen("bench://record", async (e) => {
  let answer = null;
  try {
    if (e.payload.folder)
      await A.invoke("start_local_recording", { quality: "compact", recordingDir: e.payload.folder,
                                                recordMic: false, recordSystemAudio: false });
    else
      await A.invoke("stop_local_recording", {});
  } catch (error) { answer = String(error); }
  A.invoke("bench_recorded", { error: answer });
}).then(() => A.invoke("bench_ready", {}));
</script></body></html>)html";

bench_support::PageReport g_bench;

// Asks the page to start a recording into `folder` (or, when empty, to stop it); answers the
// failure's text, empty on success.
std::string record(const std::string& folder) {
    {
        std::lock_guard guard(g_bench.mutex);
        g_bench.report.reset();
    }
    (void)g_bench.app->emit("bench://record", Json{{"folder", folder}});
    std::unique_lock lock(g_bench.mutex);
    if (!g_bench.changed.wait_for(lock, 30s, [] { return g_bench.report.has_value(); }))
        return "the page did not answer";
    const Json& error = (*g_bench.report)["error"];
    return error.is_string() ? error.get<std::string>() : "";
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Paint-to-screen times in ms, one for each change of the probed pixel within `seconds`.
std::vector<double> paint_to_screen(Display* display, double seconds) {
    std::vector<double> late;
    unsigned long last = ~0UL;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        XImage* image = XGetImage(display, DefaultRootWindow(display), kProbeX, kProbeY, 1, 1,
                                  AllPlanes, ZPixmap);
        const std::int64_t now = wall_ms() & 0xffffff;
        if (image) {
            const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
            XDestroyImage(image);
            if (pixel != last && last != ~0UL) {
                const std::int64_t ms = (now - std::int64_t(pixel)) & 0xffffff;
                if (ms < 60'000) late.push_back(double(ms));  // else not the page's colour
            }
            last = pixel;
        }
        std::this_thread::sleep_for(1ms);
    }
    return late;
}

// The local X server's process, from the lock file of $DISPLAY's display number; 0 when unknown.
pid_t x_server_pid() {
    const char* display = std::getenv("DISPLAY");
    if (!display || display[0] != ':') return 0;
    std::ifstream lock("/tmp/.X" + std::to_string(std::atoi(display + 1)) + "-lock");
    long pid = 0;
    return lock >> pid ? pid_t(pid) : 0;
}

double own_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

void BM_Paint(benchmark::State& state) {
    testing_support::OtherWindows others(CAPTURE_TEST_WINDOWS, static_cast<int>(state.range(0)));
    if (!others.ready()) return state.SkipWithError("the other windows did not show");
    auto window = g_bench.app->get_webview_window("main");
    if (!window) return state.SkipWithError("the page's window is gone");
    Display* display = XOpenDisplay(nullptr);
    if (!display) return state.SkipWithError("cannot open the display");
    testing_support::TempDir folder;
    const bool recording = state.range(1) != 0;
    const bool full_screen = state.range(2) != 0;
    if (full_screen) {
        (void)window->set_fullscreen(true);
        const int screen_width = DisplayWidth(display, DefaultScreen(display));
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < limit) {
            auto size = window->inner_size();
            if (size && int(size->width) == screen_width) break;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::vector<double> late;
    const pid_t server = x_server_pid();
    std::optional<bench_support::ProcessStat> server_before, server_after;
    double own_before = 0, own_after = 0;
    for (auto _ : state) {
        if (recording) {
            if (auto error = record(folder.path()); !error.empty()) {
                state.SkipWithError(error.c_str());
                break;
            }
        }
        // Past the recording's start and the windows' first paints.
        std::this_thread::sleep_for(1s);
        server_before = bench_support::read_process_stat(server);
        own_before = own_cpu_s();
        late = paint_to_screen(display, kSeconds);
        server_after = bench_support::read_process_stat(server);
        own_after = own_cpu_s();
        if (recording) {
            if (auto error = record(""); !error.empty()) state.SkipWithError(error.c_str());
        }
        state.SetIterationTime(kSeconds);
    }
    if (full_screen) (void)window->set_fullscreen(false);
    XCloseDisplay(display);
    if (late.empty())
        return state.SkipWithError("the page's paints never reached the probed pixel");
    state.counters["median_ms"] = percentile(late, 0.5);
    state.counters["p90_ms"] = percentile(late, 0.9);
    state.counters["max_ms"] = percentile(late, 1.0);
    state.counters["paints_per_s"] = double(late.size()) / kSeconds;
    state.counters["ui_cpu_pct"] = 100 * (own_after - own_before) / kSeconds;
    if (server_before && server_after) {
        state.counters["server_cpu_pct"] =
            100 * (server_after->cpu_s - server_before->cpu_s) / kSeconds;
        state.counters["server_faults_per_paint"] =
            (server_after->minor_faults - server_before->minor_faults) / double(late.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::paint_pages_on_cpu_without_gpu();  // as the client does, before any thread
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("Paint", BM_Paint)
        ->ArgsProduct({{0, 1, 12}, {0, 1}, {0, 1}})
        ->ArgNames({"other_windows", "recording", "full_screen"})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);

    auto context = testing_support::page_app_context("bench.paint", {{"/index.html", kPage}});
    if (!context) return 1;
    context->config.bundle.external_binaries = {"binaries/ffmpeg"};
    context->config.windows.front().x = 0;
    context->config.windows.front().y = 0;

    atrium::Builder builder;
    if (!builder.manage(std::make_shared<app_lib::LocalRecordingState>())) return 1;
    bench_support::serve_page_reports(builder, g_bench, "bench_recorded");
    return bench_support::run_benchmarks_with_page(builder, std::move(*context), g_bench.ready,
                                                   g_bench.app);
}
