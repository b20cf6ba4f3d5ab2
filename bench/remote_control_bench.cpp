// Remote-control pointer moves under a display (scripts/run-style Xvfb works):
//   PageMoves   a page in the real web view calls remote_control_inject_mouse_move 5,000 times,
//               each as soon as the previous call is answered, through the whole path (page
//               script, extension, command bridge, admission, injector, XTest, X server) with
//               the rate limit out of the way (a clock that starts a new window at every read);
//   BareXTest   the same moves sent by a bare XTest loop on a connection of its own, each after
//               the previous one has arrived;
//   PageTyping  the page types a 200-character text in four scripts (125 different characters)
//               into its focused input, one character per press as fast as the real press limit
//               admits: the characters lost and the time from the first press to the last
//               character; /0 on a quiet machine, /1 with a busy loop on every core.
//   PageRelay   200 different CJK characters (each needs a free key code of its own, and
//               Xvfb has 19) pressed every 25 ms whatever the answers, as a relay sends them,
//               while the page makes a cheap call (remote_control_input_permission) every
//               50 ms: the slowest of those calls, the characters wrong or lost, the time to
//               type. The typing waits for key codes to come free, never on the main thread.
//   DesktopWhileTyping  the injector types that 200-character text one character every 10 ms
//               (the press limit) while another client maps a new top-level window every 100 ms
//               and waits for the window manager to show it: the time to map one for 3 s before
//               typing (idle) and while typing goes on (median, p90, slowest), the changes of the
//               keyboard map that typing made (each makes every client read the map again); /0
//               quiet, /1 with a busy loop on every core.
// A plain X window of its own (its own thread and connection) under the pointer records when
// each motion event arrives. Latencies: from the bridge's receipt of a call, and from the
// answer to the call before it (the page calls again as soon as it has that answer, so this
// bounds the page-call-to-event time from above: performance.now() has 1 ms resolution).
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "PageBench.h"
#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "remote_control/RemoteControlState.h"
#include "support/BusyLoad.h"
#include "support/PageApp.h"
#include "support/RemoteTyping.h"

// Last: X11's macros clash with the names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using atrium::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMoves = 5'000;
constexpr int kWindowX = 0, kWindowY = 0, kWindowSize = 300;

// Beside the typing page's own script.
constexpr const char* kMovesScript = R"html(<script>
A.event.listen("bench://run", async (e) => {
  for (let i = 0; i < e.payload.n; ++i)
    await A.invoke("remote_control_inject_mouse_move", { x: 20 + (i % 200), y: 150 });
  await A.invoke("bench_done");
}).then(() => A.invoke("bench_ready"));
</script>)html";

// The real clock, whose every reading lies a window later than the one before while it leaps,
// so that every admission opens a new rate window.
class LeapingClock final : public platform::Clock {
  public:
    TimePoint now() const override {
        const long leaps = leaping_ ? ++leaps_ : leaps_.load();
        return platform::steady_clock().now() + std::chrono::seconds(leaps);
    }
    void sleep_for(std::chrono::nanoseconds) override {}
    void set_leaping(bool leaping) { leaping_ = leaping; }

  private:
    std::atomic<bool> leaping_{true};
    mutable std::atomic<long> leaps_{0};
};

// An override-redirect window at the top left whose thread records each motion event's arrival.
class MotionRecorder {
  public:
    MotionRecorder() : display_(XOpenDisplay(nullptr)) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = PointerMotionMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), kWindowX, kWindowY,
                                kWindowSize, kWindowSize, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display_, window_);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~MotionRecorder() {
        stop_ = true;
        thread_.join();
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    void clear() {
        std::lock_guard guard(mutex_);
        arrivals_.clear();
    }
    // Waits until `count` events arrived (or a second passed); answers their arrival times.
    std::vector<Clock::time_point> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 1s, [&] { return arrivals_.size() >= count; });
        return arrivals_;
    }

  private:
    void run() {
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        while (!stop_) {
            if (XPending(display_) == 0) {
                poll(&fd, 1, 50);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != MotionNotify) continue;
            const auto now = Clock::now();
            std::lock_guard guard(mutex_);
            arrivals_.push_back(now);
            changed_.notify_all();
        }
    }

    Display* display_;
    Window window_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;  // guards arrivals_
    std::condition_variable changed_;
    std::vector<Clock::time_point> arrivals_;
};

// What the page and the benchmarks share.
struct Bench {
    std::optional<atrium::AppHandle> app;
    std::promise<void> ready;
    std::atomic<int> ready_parts{0};  // the moves' listener and the focused input: 2
    MotionRecorder* recorder = nullptr;
    app_lib::remote_control::InputInjector* injector = nullptr;
    LeapingClock* clock = nullptr;
    std::promise<atrium::Json> typed;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    bool done = false;
    std::vector<Clock::time_point> received, answered;  // per call, at the bridge
};

Bench g_bench;

std::pair<double, double> percentiles_us(std::vector<double> us) {
    if (us.empty()) return {0, 0};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double us_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

void BM_PageMoves(benchmark::State& state) {
    std::vector<Clock::time_point> arrivals, received, answered;
    double seconds = 0;
    for (auto _ : state) {
        g_bench.recorder->clear();
        {
            std::lock_guard guard(g_bench.mutex);
            g_bench.done = false;
            g_bench.received.clear();
            g_bench.answered.clear();
        }
        const auto start = Clock::now();
        (void)g_bench.app->emit("bench://run", Json{{"n", kMoves}});
        {
            std::unique_lock lock(g_bench.mutex);
            g_bench.changed.wait(lock, [] { return g_bench.done; });
            received = g_bench.received;
            answered = g_bench.answered;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        arrivals = g_bench.recorder->wait_for(kMoves);
        state.SetIterationTime(seconds);
    }
    std::vector<double> from_bridge, from_previous_answer;
    const std::size_t n = std::min({arrivals.size(), received.size(), answered.size()});
    for (std::size_t i = 0; i < n; ++i) {
        from_bridge.push_back(us_between(received[i], arrivals[i]));
        if (i > 0) from_previous_answer.push_back(us_between(answered[i - 1], arrivals[i]));
    }
    auto [bridge_median, bridge_p99] = percentiles_us(from_bridge);
    auto [page_median, page_p99] = percentiles_us(from_previous_answer);
    state.counters["moves_per_s"] = kMoves / seconds;
    state.counters["events_seen"] = static_cast<double>(arrivals.size());
    state.counters["bridge_to_event_median_us"] = bridge_median;
    state.counters["bridge_to_event_p99_us"] = bridge_p99;
    state.counters["page_call_to_event_median_us"] = page_median;
    state.counters["page_call_to_event_p99_us"] = page_p99;
}

void BM_BareXTest(benchmark::State& state) {
    Display* display = XOpenDisplay(nullptr);
    std::vector<double> latencies;
    double seconds = 0;
    for (auto _ : state) {
        latencies.clear();
        g_bench.recorder->clear();
        const auto start = Clock::now();
        for (int i = 0; i < kMoves; ++i) {
            const auto sent = Clock::now();
            XTestFakeMotionEvent(display, DefaultScreen(display), 20 + (i % 200), 150, CurrentTime);
            XFlush(display);
            auto arrivals = g_bench.recorder->wait_for(static_cast<std::size_t>(i) + 1);
            if (arrivals.size() <= static_cast<std::size_t>(i)) break;
            latencies.push_back(us_between(sent, arrivals[static_cast<std::size_t>(i)]));
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    XCloseDisplay(display);
    auto [median, p99] = percentiles_us(latencies);
    state.counters["moves_per_s"] = static_cast<double>(latencies.size()) / seconds;
    state.counters["send_to_event_median_us"] = median;
    state.counters["send_to_event_p99_us"] = p99;
}

// Types `text` through the page: each press as soon as the one before is answered, or every
// `interval_ms`; with `probe_ms`, a cheap call that often meanwhile.
void run_page_typing(benchmark::State& state, const std::string& text, int interval_ms,
                     int probe_ms, bool busy_loops) {
    g_bench.clock->set_leaping(false);
    // The page's input under the pointer, for a desktop whose focus follows it.
    if (Display* d = XOpenDisplay(nullptr)) {
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1200, 750);
        XCloseDisplay(d);
    }
    // What an earlier run typed leaves the keyboard map (1 s after its last press).
    std::this_thread::sleep_for(1500ms);
    atrium::Json report;
    std::size_t load = 0;
    for (auto _ : state) {
        std::optional<testing_support::BusyLoad> busy;
        if (busy_loops) busy.emplace();
        load = busy ? busy->processes() : 0;
        g_bench.typed = {};
        auto typed = g_bench.typed.get_future();
        (void)g_bench.app->emit(
            "typing://start",
            Json{{"text", text}, {"intervalMs", interval_ms}, {"probeMs", probe_ms}});
        if (typed.wait_for(300s) != std::future_status::ready) {
            state.SkipWithError("the page did not report its typing");
            break;
        }
        report = typed.get();
        state.SetIterationTime(report["typedMs"].get<double>() / 1000);
    }
    g_bench.clock->set_leaping(true);
    if (!report.is_object()) return;
    if (!report["error"].get<std::string>().empty())
        state.SkipWithError(report["error"].get<std::string>().c_str());
    state.counters["characters_lost"] = static_cast<double>(
        testing_support::characters_lost(text, report["value"].get<std::string>()));
    state.counters["time_to_type_ms"] = report["typedMs"].get<double>();
    state.counters["busy_loops"] = static_cast<double>(load);
    if (probe_ms > 0) {
        const auto typed = testing_support::utf8_characters(report["value"].get<std::string>());
        const auto sent = testing_support::utf8_characters(text);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < sent.size(); ++i)
            wrong += i >= typed.size() || typed[i] != sent[i];
        state.counters["characters_wrong"] = static_cast<double>(wrong);
        state.counters["slowest_call_ms"] = report["slowestCallMs"].get<double>();
    }
}

void BM_PageTyping(benchmark::State& state) {
    run_page_typing(state, std::string(testing_support::kMixedScriptText), 0, 0,
                    state.range(0) == 1);
}

void BM_PageRelay(benchmark::State& state) {
    run_page_typing(state, testing_support::distinct_ideographs(200), 25, 50, false);
}

// Counts the changes of the keyboard map: the server tells of each once per keyboard device
// (some devices twice), so the device told least often counts each change once.
class MapChangeCounter {
  public:
    MapChangeCounter() : display_(XOpenDisplay(nullptr)) {
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor);
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
        XSync(display_, False);
    }
    ~MapChangeCounter() { XCloseDisplay(display_); }
    int changes() {
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            const auto& xkb = reinterpret_cast<XkbEvent&>(event).any;
            if (event.type == xkb_event_ && xkb.xkb_type == XkbMapNotify) ++by_device_[xkb.device];
        }
        int n = by_device_.empty() ? 0 : INT_MAX;
        for (const auto& [device, count] : by_device_) n = std::min(n, count);
        return n;
    }

  private:
    Display* display_;
    int xkb_event_ = 0;
    std::map<unsigned, int> by_device_;
};

std::vector<KeySym> keyboard_map(Display* d) {
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map =
        XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    std::vector<KeySym> out(map, map + (max_code - min_code + 1) * per_code);
    XFree(map);
    return out;
}

// Maps a new top-level window and waits until the window manager has shown it; answers the
// time taken in ms (10 s when it never shows).
double map_a_window_ms(Display* d) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = StructureNotifyMask;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 40, 40, 200, 100, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWEventMask, &attributes);
    const auto start = Clock::now();
    XMapWindow(d, w);
    XFlush(d);
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    bool mapped = false;
    while (!mapped && Clock::now() - start < 10s) {
        if (XPending(d) == 0) {
            poll(&fd, 1, 10);
            continue;
        }
        XEvent event;
        XNextEvent(d, &event);
        mapped = event.type == MapNotify && event.xmap.window == w;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    XDestroyWindow(d, w);
    XSync(d, False);
    return ms;
}

void BM_DesktopWhileTyping(benchmark::State& state) {
    const auto text = testing_support::utf8_characters(testing_support::kMixedScriptText);
    Display* d = XOpenDisplay(nullptr);
    std::this_thread::sleep_for(1500ms);  // what an earlier run typed leaves the map
    std::vector<double> idle, typing;
    int changes = 0;
    std::size_t load = 0, failed = 0;
    for (auto _ : state) {
        std::optional<testing_support::BusyLoad> busy;
        if (state.range(0) == 1) busy.emplace();
        load = busy ? busy->processes() : 0;
        const auto quiet = Clock::now();
        while (idle.size() < 30) {
            idle.push_back(map_a_window_ms(d));
            std::this_thread::sleep_until(quiet + idle.size() * 100ms);
        }
        const auto map_before = keyboard_map(d);
        MapChangeCounter counter;
        std::atomic<bool> done{false};
        std::thread typist([&] {
            for (const auto& c : text) {
                failed += !g_bench.injector->text(c);
                std::this_thread::sleep_for(10ms);
            }
            (void)g_bench.injector->restore_keyboard_map();
            done = true;
        });
        // Typing goes on after the last call (characters wait for keys) until the map is given
        // back, a second after the last press.
        const auto start = Clock::now();
        while (!done || keyboard_map(d) != map_before) {
            typing.push_back(map_a_window_ms(d));
            std::this_thread::sleep_until(start + typing.size() * 100ms);
            if (Clock::now() - start > 120s) break;
        }
        typist.join();
        changes = counter.changes();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    XCloseDisplay(d);
    std::sort(idle.begin(), idle.end());
    std::sort(typing.begin(), typing.end());
    state.counters["idle_map_window_median_ms"] = idle[idle.size() / 2];
    state.counters["idle_map_window_max_ms"] = idle.back();
    state.counters["typing_map_window_median_ms"] = typing[typing.size() / 2];
    state.counters["typing_map_window_p90_ms"] = typing[typing.size() * 9 / 10];
    state.counters["typing_map_window_max_ms"] = typing.back();
    state.counters["typing_s"] = static_cast<double>(typing.size()) / 10;
    state.counters["keyboard_map_changes"] = changes;
    state.counters["characters"] = static_cast<double>(text.size());
    state.counters["refused"] = static_cast<double>(failed);
    state.counters["busy_loops"] = static_cast<double>(load);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("PageMoves", BM_PageMoves)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BareXTest", BM_BareXTest)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PageTyping", BM_PageTyping)
        ->Arg(0)
        ->Arg(1)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PageRelay", BM_PageRelay)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("DesktopWhileTyping", BM_DesktopWhileTyping)
        ->Arg(0)
        ->Arg(1)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);

    std::string page = testing_support::kTypingPage;
    page.insert(page.rfind("</body>"), kMovesScript);
    auto context =
        testing_support::page_app_context("bench.remote-control", {{"/index.html", page}});
    if (!context) return 1;
    auto& main = context->config.windows.front();
    main.x = 1000, main.y = 600, main.width = 400, main.height = 300;  // clear of the recorder

    LeapingClock clock;
    g_bench.clock = &clock;
    auto injector = app_lib::remote_control::NativeInputInjector::create();
    if (!injector) {
        std::fprintf(stderr, "%s\n", injector.error().text.c_str());
        return 1;
    }
    auto remote = std::make_shared<app_lib::RemoteControlState>(std::move(*injector), clock);
    g_bench.injector = remote->injector.get();
    remote->enabled = true;

    atrium::Builder builder;
    if (!builder.manage(remote)) return 1;
    builder.invoke_handler([](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "remote_control_inject_mouse_move") {
            const auto received = Clock::now();
            const bool handled = app_lib::invoke_handler(app, call);
            const auto answered = Clock::now();
            std::lock_guard guard(g_bench.mutex);
            g_bench.received.push_back(received);
            g_bench.answered.push_back(answered);
            return handled;
        }
        if (call.command == "bench_ready" || call.command == "typing_ready") {
            call.responder.resolve(nullptr);
            if (++g_bench.ready_parts == 2) g_bench.ready.set_value();
            return true;
        }
        if (call.command == "typing_report") {
            call.responder.resolve(nullptr);
            g_bench.typed.set_value(std::get<Json>(call.body));
            return true;
        }
        if (call.command == "bench_done") {
            std::lock_guard guard(g_bench.mutex);
            g_bench.done = true;
            g_bench.changed.notify_all();
            call.responder.resolve(nullptr);
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
    MotionRecorder recorder;
    g_bench.recorder = &recorder;
    return bench_support::run_benchmarks_with_page(builder, std::move(*context), g_bench.ready,
                                                   g_bench.app);
}
