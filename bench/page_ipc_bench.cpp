// Page-to-native IPC in the real web view (needs a display; scripts/run-style Xvfb works):
//   RoundTrip/bridge          a small command through the whole path (page script, extension,
//                             authority, command bridge), 10,000 sequential calls;
//   RoundTrip/script_message  the web view's bare script message with reply, same count;
//   Burst                     10,000 calls started at once, awaited together;
//   ChannelFrames/acked       1920x1080x4-byte messages, the next sent as the page acknowledges;
//   ChannelFrames/30fps       the same paced at 30 per second: CPU of the client and web process.
// Latencies are measured natively as the time between the arrivals of consecutive calls of a
// page that calls again as soon as it has its answer (performance.now() has 1 ms resolution).
//
// The event loop runs on the main thread; the benchmarks run on a thread of their own and drive
// the page with events.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "PageBench.h"
#include "ProcessStat.h"
#include "atrium/App.h"
#include "atrium/Args.h"
#include "lib/CommandBridge.h"
#include "platform/WebViewTesting.h"
#include "support/PageApp.h"

namespace {

using atrium::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One 1920x1080 frame at 4 bytes a pixel, 8,294,400 bytes; at 30 frames a second the channel
// carries about 249 MB each second.
constexpr std::size_t kFrameBytes = 1920 * 1080 * 4;
// Used as the page's call count for the round trips and the burst, and to size the arrival buffer.
constexpr int kCalls = 10'000;

// The "frames" plan returns before bench_done, so its end is seen through the channel and the
// acknowledgements, not through done_elapsed_ms. bench_ready is sent only after the listener is
// registered, so the first emitted plan is never missed.
constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
A.event.listen("bench://run", async (e) => {
  const plan = e.payload;
  let elapsed = 0;
  if (plan.kind === "bridge") {
    for (let i = 0; i < plan.n; ++i) await A.invoke("remote_control_input_permission");
  } else if (plan.kind === "script") {
    const handler = window.webkit.messageHandlers.bench_echo;
    for (let i = 0; i < plan.n; ++i) await handler.postMessage(i);
  } else if (plan.kind === "burst") {
    const t0 = performance.now();
    const calls = [];
    for (let i = 0; i < plan.n; ++i) calls.push(A.invoke("remote_control_input_permission"));
    await Promise.all(calls);
    elapsed = performance.now() - t0;
  } else if (plan.kind === "frames") {
    let sum = 0;
    const channel = new A.Channel((buffer) => {
      sum += new Uint8Array(buffer)[buffer.byteLength - 1];  // touch the frame
      A.invoke("bench_ack");
    });
    await A.invoke("bench_frames", { channel });
    return;
  }
  await A.invoke("bench_done", { elapsed });
}).then(() => A.invoke("bench_ready"));
</script></body></html>)html";

// What the page and the benchmarks share.
struct Bench {
    std::optional<atrium::AppHandle> app;
    // Fulfilled by the bench_ready handler; a second bench_ready would make set_value throw, since
    // a promise can be set once.
    std::promise<void> ready;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    // One timestamp per remote_control_input_permission call or bench_echo message, kept only
    // while recording; n calls give n-1 intervals.
    std::vector<Clock::time_point> arrivals;
    bool recording = false;
    // Empty while a plan runs; the bench_done handler fills it and notifies changed.
    std::optional<double> done_elapsed_ms;
    std::optional<atrium::Channel> channel;
    // Counts bench_ack calls; send_frames resets it and compares it with the frames sent.
    int acks = 0;

    void arrive() {
        // The clock is read before taking the lock, so time spent waiting for the mutex does not
        // stretch the interval.
        auto now = Clock::now();
        std::lock_guard guard(mutex);
        if (recording) arrivals.push_back(now);
    }

    // Sends `plan` to the page and waits for it to report done.
    double run_plan(const Json& plan) {
        {
            // Everything is reset under the lock before the emit, so a report left from an earlier
            // plan cannot satisfy the wait below.
            std::lock_guard guard(mutex);
            arrivals.clear();
            // Reserving kCalls + 1 keeps reallocation out of the measured intervals.
            arrivals.reserve(kCalls + 1);
            recording = true;
            done_elapsed_ms.reset();
        }
        (void)app->emit("bench://run", plan);
        std::unique_lock lock(mutex);
        // The predicate covers a bench_done that arrives before the wait starts, and spurious
        // wakeups.
        changed.wait(lock, [&] { return done_elapsed_ms.has_value(); });
        recording = false;
        return *done_elapsed_ms;
    }

    // Median and 99th percentile of the intervals between consecutive arrivals, in µs.
    std::pair<double, double> interval_percentiles() {
        std::lock_guard guard(mutex);
        std::vector<double> us;
        // With 10,000 arrivals there are 9,999 intervals.
        for (std::size_t i = 1; i < arrivals.size(); ++i)
            us.push_back(
                std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
        std::sort(us.begin(), us.end());
        if (us.empty()) return {0, 0};
        // For 9,999 intervals the median is index 4,999 and the 99th percentile is index
        // min(9,998, 9,899) = 9,899.
        return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
    }
};

Bench g_bench;

// The web processes started by this process.
std::vector<int> web_processes() {
    std::vector<int> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    // Walks /proc; names such as "self" or "." give 0 from atoi and are skipped below.
    while (dirent* entry = readdir(proc)) {
        int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name may itself contain spaces or parentheses, so it runs from the first '('
        // to the last ')'.
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = text.substr(open + 1, close - open - 1);
        // Skips ") " to reach the state field and then the parent's pid.
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        // Only direct children count. The kernel cuts names to 15 characters, so the prefix is
        // matched.
        if (ppid == getpid() && comm.rfind("WebKitWebProces", 0) == 0) out.push_back(pid);
    }
    closedir(proc);
    return out;
}

// The iteration time includes the emit and the bench_done report. The counters come from the last
// iteration's arrivals.
void BM_RoundTrip(benchmark::State& state, const char* kind) {
    for (auto _ : state) {
        auto start = Clock::now();
        g_bench.run_plan({{"kind", kind}, {"n", kCalls}});
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    auto [median, p99] = g_bench.interval_percentiles();
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["calls"] = kCalls;
}

void BM_Burst(benchmark::State& state) {
    double elapsed_ms = 0;
    for (auto _ : state) {
        // The elapsed time is the page's own, from its first invoke to the last answer; for
        // example 500 ms gives 20,000 calls a second and 50 µs a call.
        elapsed_ms = g_bench.run_plan({{"kind", "burst"}, {"n", kCalls}});
        state.SetIterationTime(elapsed_ms / 1000.0);
    }
    state.counters["calls_per_s"] = kCalls / (elapsed_ms / 1000.0);
    state.counters["us_per_call"] = elapsed_ms * 1000.0 / kCalls;
}

// Sends frames on the page's channel for `seconds`: each after the previous one's
// acknowledgement, no faster than `fps` when it is non-zero. Answers the frames acknowledged.
int send_frames(double seconds, int fps) {
    {
        std::lock_guard guard(g_bench.mutex);
        // Cleared so the wait below cannot take the channel of an earlier run.
        g_bench.channel.reset();
        g_bench.acks = 0;
    }
    (void)g_bench.app->emit("bench://run", Json{{"kind", "frames"}});
    std::unique_lock lock(g_bench.mutex);
    g_bench.changed.wait(lock, [] { return g_bench.channel.has_value(); });
    // A copy is sent from outside the lock, so the handler can keep counting acknowledgements
    // meanwhile.
    auto channel = *g_bench.channel;
    lock.unlock();

    std::vector<std::uint8_t> frame(kFrameBytes);
    // Writes every 4096th byte so the buffer's pages are really backed. The last byte changes per
    // frame.
    for (std::size_t i = 0; i < frame.size(); i += 4096) frame[i] = static_cast<std::uint8_t>(i);
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto period =
        fps ? std::chrono::duration_cast<Clock::duration>(1s) / fps : Clock::duration::zero();
    int sent = 0;
    auto next = start;
    while (Clock::now() < end) {
        // The schedule is absolute, so a late frame shortens the next sleep rather than shifting
        // every later frame.
        if (fps) std::this_thread::sleep_until(next);
        frame.back() = static_cast<std::uint8_t>(sent);
        if (!channel.send(frame)) break;
        ++sent;
        lock.lock();
        // Waits at most 1 s for this frame's acknowledgement; on timeout the loop sends the next
        // frame anyway.
        g_bench.changed.wait_for(lock, 1s, [&] { return g_bench.acks >= sent; });
        lock.unlock();
        next += period;
    }
    std::lock_guard guard(g_bench.mutex);
    // Answers the acknowledgements, not the frames sent, so a frame still unacknowledged at the
    // end is not counted.
    return g_bench.acks;
}

void BM_ChannelFramesAcked(benchmark::State& state) {
    constexpr double kSeconds = 3;
    int frames = 0;
    for (auto _ : state) {
        frames = send_frames(kSeconds, 0);
        // The time is the fixed span, not a measurement; the loop can overrun it by up to one
        // acknowledgement wait.
        state.SetIterationTime(kSeconds);
    }
    state.counters["frames_per_s"] = frames / kSeconds;
    // For example, 60 frames in 3 s is 20 frames a second, about 165.9 MB/s.
    state.counters["MB_per_s"] = frames * double(kFrameBytes) / kSeconds / 1e6;
}

void BM_ChannelFrames30fpsCpu(benchmark::State& state) {
    constexpr double kSeconds = 5;
    double client_cpu = 0, web_cpu = 0;
    int frames = 0;
    for (auto _ : state) {
        // The web processes are listed once before the run; one started during it is not counted.
        auto web = web_processes();
        double client_before = bench_support::cpu_seconds(getpid()), web_before = 0;
        for (int pid : web) web_before += bench_support::cpu_seconds(pid);
        frames = send_frames(kSeconds, 30);
        double client_after = bench_support::cpu_seconds(getpid()), web_after = 0;
        for (int pid : web) web_after += bench_support::cpu_seconds(pid);
        // CPU as a percentage of one core: 2.5 s of CPU over 5 s is 50%.
        client_cpu = 100.0 * (client_after - client_before) / kSeconds;
        web_cpu = 100.0 * (web_after - web_before) / kSeconds;
        state.SetIterationTime(kSeconds);
    }
    state.counters["frames_per_s"] = frames / kSeconds;
    state.counters["client_cpu_pct"] = client_cpu;
    state.counters["web_cpu_pct"] = web_cpu;
}

void register_benchmarks() {
    // Every case runs once with manual time, so the reported time is whatever SetIterationTime was
    // given.
    benchmark::RegisterBenchmark("RoundTrip/bridge", BM_RoundTrip, "bridge")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RoundTrip/script_message", BM_RoundTrip, "script")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Burst", BM_Burst)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ChannelFrames/acked", BM_ChannelFramesAcked)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ChannelFrames/30fps", BM_ChannelFrames30fpsCpu)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_benchmarks();

    auto context = testing_support::page_app_context("bench.page-ipc", {{"/index.html", kPage}});
    if (!context) return 1;

    atrium::Builder builder;
    // The handler sees every page call. remote_control_input_permission is timestamped here, then
    // answered by app_lib::invoke_handler.
    builder.invoke_handler([](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "remote_control_input_permission") g_bench.arrive();
        if (call.command == "bench_ready") {
            call.responder.resolve(nullptr);
            g_bench.ready.set_value();
            return true;
        }
        if (call.command == "bench_done") {
            std::lock_guard guard(g_bench.mutex);
            // The elapsed time defaults to 0 for plans that do not report one; only the burst
            // does.
            g_bench.done_elapsed_ms = std::get<Json>(call.body).value("elapsed", 0.0);
            g_bench.changed.notify_all();
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "bench_frames") {
            auto channel = atrium::Args(app, call).channel("channel");
            // Without a channel argument the call is left unhandled and the waiting send_frames
            // never wakes.
            if (!channel) return false;
            std::lock_guard guard(g_bench.mutex);
            g_bench.channel = *channel;
            g_bench.changed.notify_all();
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "bench_ack") {
            std::lock_guard guard(g_bench.mutex);
            ++g_bench.acks;
            g_bench.changed.notify_all();
            call.responder.resolve(nullptr);
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
    // Adds the bare bench_echo script handler to the main window; each message counts as an
    // arrival for RoundTrip/script_message.
    builder.setup([](atrium::App& app) -> atrium::Result<void> {
        auto main_window = app.handle().get_webview_window("main");
        platform::add_echo_script_handler_for_testing(*main_window->native_for_main_thread(),
                                                      "bench_echo", [] { g_bench.arrive(); });
        return {};
    });
    return bench_support::run_benchmarks_with_page(builder, std::move(*context), g_bench.ready,
                                                   g_bench.app);
}
