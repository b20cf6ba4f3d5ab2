// Serving the largest embedded asset to a page of the real web view (needs a display; scripts/run-
// style Xvfb works): the page fetches the 16 MB model from the application origin while a probe
// posts a task to the main loop every millisecond. Reports the longest wait of a probe (the
// loop's longest stall) and the fetch's time, beside the same probes of the idle loop; the loop
// should never wait on the asset.
//
// The event loop runs on the main thread; the benchmark runs on a thread of its own.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ModelAsset.h"
#include "PageBench.h"
#include "PerfectHashBuilder.h"
#include "app_config/AssetTable.h"
#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "support/PageApp.h"

namespace {

using atrium::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kProbeInterval = 1ms;

constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
A.event.listen("bench://run", async () => {
  const t0 = performance.now();
  const response = await fetch("/models/denoiser_model.ort");
  const bytes = (await response.arrayBuffer()).byteLength;
  await A.invoke("bench_done", { bytes, elapsed: performance.now() - t0 });
}).then(() => A.invoke("bench_ready", {}));
</script></body></html>)html";

// The page and the model, stored as the build stores them.
struct Table {
    std::vector<std::string> paths = {"/index.html", "/models/denoiser_model.ort"};
    std::vector<std::string> streams = {bench::compress(kPage),
                                        bench::compress(bench::model_bytes())};
    std::vector<app_config::MapEntry<std::string_view>> entries;
    std::vector<app_config::Displacement> displacements;
    app_config::AssetTable table;

    Table() {
        auto index = asset_tools::build_perfect_hash(paths);
        entries.resize(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i)
            entries[index.slot_of[i]] = {paths[i], streams[i]};
        displacements = index.displacements;
        table.assets = {index.key, displacements, entries};
    }
};

bench_support::PageReport g_bench;

// How long a task posted to the main loop now waits before it starts (timed on the main thread,
// so that this thread's own wake-up is not counted).
Clock::duration probe_main_loop() {
    struct Probe {
        std::mutex mutex;  // guards started
        std::condition_variable cv;
        std::optional<Clock::time_point> started;
    };
    auto probe = std::make_shared<Probe>();
    const auto posted = Clock::now();
    g_bench.app->run_on_main_thread([probe] {
        const auto now = Clock::now();
        std::lock_guard guard(probe->mutex);
        probe->started = now;
        probe->cv.notify_all();
    });
    std::unique_lock lock(probe->mutex);
    probe->cv.wait(lock, [&] { return probe->started.has_value(); });
    return *probe->started - posted;
}

void BM_MainLoopStallWhileServingLargestAsset(benchmark::State& state) {
    Clock::duration longest{};
    double fetch_ms = 0, bytes = 0;
    for (auto _ : state) {
        {
            std::lock_guard guard(g_bench.mutex);
            g_bench.report.reset();
        }
        (void)g_bench.app->emit("bench://run", Json::object());
        for (;;) {
            longest = std::max(longest, probe_main_loop());
            std::unique_lock lock(g_bench.mutex);
            if (g_bench.changed.wait_for(lock, kProbeInterval,
                                         [] { return g_bench.report.has_value(); })) {
                fetch_ms = g_bench.report->value("elapsed", 0.0);
                bytes = g_bench.report->value("bytes", 0.0);
                break;
            }
        }
        state.SetIterationTime(fetch_ms / 1000.0);
    }
    if (bytes != double(bench::kModelBytes)) state.SkipWithError("the page got a wrong body");
    state.counters["longest_stall_ms"] = std::chrono::duration<double, std::milli>(longest).count();
    state.counters["fetch_ms"] = fetch_ms;
}

// The floor of the above: the longest wait of the same probes for as long, with no fetch.
void BM_MainLoopStallIdle(benchmark::State& state) {
    Clock::duration longest{};
    for (auto _ : state) {
        const auto end = Clock::now() + 300ms;
        while (Clock::now() < end) {
            longest = std::max(longest, probe_main_loop());
            std::this_thread::sleep_for(kProbeInterval);
        }
        state.SetIterationTime(0.3);
    }
    state.counters["longest_stall_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("MainLoopStallWhileServingLargestAsset",
                                 BM_MainLoopStallWhileServingLargestAsset)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MainLoopStallIdle", BM_MainLoopStallIdle)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);

    static Table table;  // the context refers to its streams
    auto context = testing_support::page_app_context("bench.asset-stall", {});
    if (!context) return 1;
    context->assets = app_config::make_asset_source(table.table);

    atrium::Builder builder;
    bench_support::serve_page_reports(builder, g_bench, "bench_done");
    return bench_support::run_benchmarks_with_page(builder, std::move(*context), g_bench.ready,
                                                   g_bench.app);
}
