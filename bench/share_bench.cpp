// The native share in the real web view (needs a display; scripts/run-style Xvfb works):
//   Share/fps:60/other_windows:N
//                  the primary monitor (1920x1080) shared at fps 60 to a page that acknowledges
//                  each frame as it arrives, with N other programs' windows on the screen (and a
//                  hidden window marked to be left out, as the client's overlays are): frames
//                  and MB per second delivered, the client's CPU time per delivered frame
//                  (capture, copy, sender, page link, acks) and the capture thread's own;
//   RawChannel     1920x1080x4-byte messages sent on a channel of the same page, the next as
//                  the page acknowledges: what the channel carries with no capture behind it.
//
// The event loop runs on the main thread; the benchmarks run on a thread of their own and drive
// the page with events.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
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
#include "native_screen_share/NativeScreenShare.h"
#include "support/OtherWindows.h"
#include "support/PageApp.h"

namespace {

using atrium::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 1920 * 1080 * 4;
constexpr double kSeconds = 5;

constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
let sum = 0;
A.event.listen("bench://run", async (e) => {
  const plan = e.payload;
  if (plan.kind === "share") {
    const channel = new A.Channel((buffer) => {
      sum += new Uint8Array(buffer)[buffer.byteLength - 1];  // touch the frame
      A.invoke("ack_native_screen_share_frame", {});
    });
    await A.invoke("start_native_screen_share", { target: null, fps: plan.fps, channel });
  } else {
    const channel = new A.Channel((buffer) => {
      sum += new Uint8Array(buffer)[buffer.byteLength - 1];
      A.invoke("bench_ack", {});
    });
    await A.invoke("bench_channel", { channel });
  }
}).then(() => A.invoke("bench_ready", {}));
</script></body></html>)html";

struct Bench {
    std::optional<atrium::AppHandle> app;
    std::shared_ptr<app_lib::NativeScreenShareState> share =
        std::make_shared<app_lib::NativeScreenShareState>();
    std::promise<void> ready;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::optional<atrium::Channel> channel;
    int acks = 0;
};

Bench g_bench;

// CPU time (user + system) of this process, in seconds.
double own_cpu_seconds() {
    return bench_support::cpu_seconds("/proc/self/stat");
}

// CPU time (user + system) of this process's thread named `name`, in seconds; 0 when none.
double thread_cpu_seconds(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (!std::getline(comm, text) || text != name) continue;
        return bench_support::cpu_seconds(task.path() / "stat");
    }
    return 0;
}

int acks() {
    std::lock_guard guard(g_bench.mutex);
    return g_bench.acks;
}

void BM_Share(benchmark::State& state) {
    const auto fps = static_cast<int>(state.range(0));
    testing_support::OtherWindows others(CAPTURE_TEST_WINDOWS, static_cast<int>(state.range(1)));
    if (!others.ready()) return state.SkipWithError("the other windows did not show");
    int frames = 0;
    double cpu = 0, capture_cpu = 0;
    for (auto _ : state) {
        {
            std::lock_guard guard(g_bench.mutex);
            g_bench.acks = 0;
        }
        (void)g_bench.app->emit("bench://run", Json{{"kind", "share"}, {"fps", fps}});
        // Measure from the first acknowledgement on: the start and the page's set-up are not
        // the steady state.
        std::unique_lock lock(g_bench.mutex);
        g_bench.changed.wait_for(lock, 10s, [] { return g_bench.acks > 0; });
        const int first = g_bench.acks;
        lock.unlock();
        const double cpu_before = own_cpu_seconds();
        const double capture_before = thread_cpu_seconds("capture");
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        frames = acks() - first;
        cpu = own_cpu_seconds() - cpu_before;
        capture_cpu = thread_cpu_seconds("capture") - capture_before;
        if (auto stopped = app_lib::native_screen_share::stop_native_screen_share(*g_bench.share);
            !stopped)
            state.SkipWithError(stopped.error().text.c_str());
        state.SetIterationTime(kSeconds);
    }
    state.counters["frames_per_s"] = frames / kSeconds;
    state.counters["MB_per_s"] = frames * double(16 + kFrameBytes) / kSeconds / 1e6;
    state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000.0 / frames : 0;
    state.counters["cpu_pct"] = 100.0 * cpu / kSeconds;
    state.counters["capture_cpu_ms_per_frame"] = frames ? capture_cpu * 1000.0 / frames : 0;
}

void BM_RawChannel(benchmark::State& state) {
    int frames = 0;
    for (auto _ : state) {
        {
            std::lock_guard guard(g_bench.mutex);
            g_bench.channel.reset();
            g_bench.acks = 0;
        }
        (void)g_bench.app->emit("bench://run", Json{{"kind", "raw"}});
        std::unique_lock lock(g_bench.mutex);
        g_bench.changed.wait(lock, [] { return g_bench.channel.has_value(); });
        auto channel = *g_bench.channel;
        lock.unlock();
        std::vector<std::uint8_t> frame(16 + kFrameBytes);
        for (std::size_t i = 0; i < frame.size(); i += 4096)
            frame[i] = static_cast<std::uint8_t>(i);
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(kSeconds));
        int sent = 0;
        while (Clock::now() < end) {
            if (!channel.send(frame)) break;
            ++sent;
            lock.lock();
            g_bench.changed.wait_for(lock, 1s, [&] { return g_bench.acks >= sent; });
            lock.unlock();
        }
        frames = acks();
        state.SetIterationTime(kSeconds);
    }
    state.counters["frames_per_s"] = frames / kSeconds;
    state.counters["MB_per_s"] = frames * double(16 + kFrameBytes) / kSeconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("Share", BM_Share)
        ->Args({60, 0})
        ->Args({60, 12})
        ->Args({60, 50})
        ->ArgNames({"fps", "other_windows"})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RawChannel", BM_RawChannel)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);

    auto context = testing_support::page_app_context("bench.share", {{"/index.html", kPage}});
    if (!context) return 1;

    atrium::Builder builder;
    if (!builder.manage(g_bench.share)) return 1;
    builder.invoke_handler([](atrium::AppHandle& app, atrium::Invoke& call) {
        auto count_ack = [&] {
            std::lock_guard guard(g_bench.mutex);
            ++g_bench.acks;
            g_bench.changed.notify_all();
        };
        if (call.command == "bench_ready") {
            call.responder.resolve(nullptr);
            g_bench.ready.set_value();
            return true;
        }
        if (call.command == "bench_channel") {
            auto channel = atrium::Args(app, call).channel("channel");
            if (!channel) return false;
            std::lock_guard guard(g_bench.mutex);
            g_bench.channel = *channel;
            g_bench.changed.notify_all();
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "bench_ack") {
            count_ack();
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "ack_native_screen_share_frame") count_ack();
        return app_lib::invoke_handler(app, call);
    });
    return bench_support::run_benchmarks_with_page(builder, std::move(*context), g_bench.ready,
                                                   g_bench.app);
}
