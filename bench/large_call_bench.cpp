// Page calls far larger than any a page needs, in the real web view (needs a display): how long
// each holds the client's main loop, how much the client grows while it is served, how long the
// page waits for its answer, and how long a cheap call made right after it waits:
//   raw_256MiB     a 256 MiB Uint8Array body;
//   text_256MiB    a 256 MiB text as the body (its JSON text is two bytes longer);
//   objects_32MiB  "[{},{},…]" of up to 32 MiB, the JSON shape that costs a reader most per byte;
//   numbers_32MiB  "[0,0,…]" of up to 32 MiB (16.7 M numbers), the largest body a call may have
//                  that the reader takes whole;
//   text_32MiB     a text whose JSON text is 32 MiB;
//   strings_32MiB  "["ab","ab",…]" of up to 32 MiB (6.7 M texts);
//   folder_dotdot_30MiB, folder_dot_15MiB
//                  start_local_recording with a "recordingDir" of a temporary folder followed by
//                  30 MiB of "/d/.." or 15 MiB of "/.".
// The main loop's hold is the longest wait of work posted to it every 2 ms from another thread;
// the growth is the peak resident size while the case runs (reset through clear_refs) less the
// size before it; what is kept, the resident size ten seconds after the answer (a large body is
// freed on the blocking pool, which in a debug build takes seconds) less the size before.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "PageBench.h"
#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "local_recording/LocalRecordingState.h"
#include "support/PageApp.h"

namespace {

using atrium::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
function body(plan) {
  if (plan.kind === "raw") return new Uint8Array(plan.size);
  if (plan.kind === "text") return "x".repeat(plan.size);
  if (plan.kind === "objects") return Array.from({ length: Math.floor((plan.size - 1) / 3) }, () => ({}));
  if (plan.kind === "numbers") return new Array(Math.floor((plan.size - 1) / 2)).fill(0);
  if (plan.kind === "strings") return new Array(Math.floor((plan.size - 1) / 5)).fill("ab");
  return null;
}
A.event.listen("bench://run", async (e) => {
  const plan = e.payload;
  let command = "remote_control_input_permission";
  let args = body(plan);
  if (plan.kind === "folder") {
    command = "start_local_recording";
    args = { quality: "balanced", recordMic: false, recordSystemAudio: false,
             recordingDir: plan.dir + plan.part.repeat(Math.floor(plan.size / plan.part.length)) };
  }
  const settle = (p) => p.then((v) => ({ ok: true, v }), (v) => ({ ok: false, v }));
  const t0 = performance.now();
  const big = settle(A.invoke(command, args)).then((r) => ({ ...r, ms: performance.now() - t0 }));
  const t1 = performance.now();
  const cheap = settle(A.invoke("remote_control_input_permission")).then((r) => ({ ...r, ms: performance.now() - t1 }));
  args = null;
  const [b, c] = await Promise.all([big, cheap]);
  const text = JSON.stringify(b.v);
  await A.invoke("bench_done", { bigOk: b.ok, bigMs: b.ms, answer: text.length > 160 ? text.slice(0, 160) + "…(" + text.length + ")" : text,
                                 cheapOk: c.ok, cheapMs: c.ms });
});
A.invoke("bench_ready");
</script></body></html>)html";

bench_support::PageReport g_bench;

std::size_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoul(line.substr(std::strlen(field)));
    return 0;
}

// The longest wait of work posted to the main loop every 2 ms until `stop`.
class HoldSampler {
  public:
    HoldSampler()
        : thread_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  auto ran = std::make_shared<std::promise<void>>();
                  auto done = ran->get_future();
                  const auto posted = Clock::now();
                  g_bench.app->run_on_main_thread([ran] { ran->set_value(); });
                  done.wait();
                  longest_ = std::max(longest_.load(), Clock::now() - posted);
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    double longest_ms() {
        thread_.request_stop();
        thread_.join();
        return std::chrono::duration<double, std::milli>(longest_.load()).count();
    }

  private:
    std::atomic<Clock::duration> longest_{Clock::duration::zero()};
    std::jthread thread_;
};

void BM_LargeCall(benchmark::State& state, Json plan) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("large-call-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    plan["dir"] = dir.string();
    Json report;
    double hold_ms = 0, growth_mib = 0, kept_mib = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t before = status_kib("VmRSS:");
        {
            std::lock_guard guard(g_bench.mutex);
            g_bench.report.reset();
        }
        HoldSampler sampler;
        (void)g_bench.app->emit("bench://run", plan);
        {
            std::unique_lock lock(g_bench.mutex);
            g_bench.changed.wait(lock, [] { return g_bench.report.has_value(); });
            report = *g_bench.report;
        }
        hold_ms = sampler.longest_ms();
        const std::size_t peak = status_kib("VmHWM:");
        growth_mib = peak > before ? double(peak - before) / 1024.0 : 0;
        std::this_thread::sleep_for(10s);
        const std::size_t after = status_kib("VmRSS:");
        kept_mib = after > before ? double(after - before) / 1024.0 : 0;
        state.SetIterationTime(report.value("bigMs", 0.0) / 1000.0);
    }
    std::filesystem::remove_all(dir);
    state.counters["main_loop_hold_ms"] = hold_ms;
    state.counters["growth_MiB"] = growth_mib;
    state.counters["kept_MiB"] = kept_mib;
    state.counters["answer_ms"] = report.value("bigMs", 0.0);
    state.counters["cheap_call_ms"] = report.value("cheapMs", 0.0);
    state.SetLabel(std::string(report.value("bigOk", false) ? "answered " : "refused ") +
                   report.value("answer", std::string()));
}

void register_benchmarks() {
    const std::pair<const char*, Json> cases[] = {
        {"raw_256MiB", {{"kind", "raw"}, {"size", 256 << 20}}},
        {"text_256MiB", {{"kind", "text"}, {"size", 256 << 20}}},
        {"objects_32MiB", {{"kind", "objects"}, {"size", 32 << 20}}},
        {"numbers_32MiB", {{"kind", "numbers"}, {"size", 32 << 20}}},
        {"text_32MiB", {{"kind", "text"}, {"size", (32 << 20) - 2}}},
        {"strings_32MiB", {{"kind", "strings"}, {"size", 32 << 20}}},
        {"folder_dotdot_30MiB", {{"kind", "folder"}, {"part", "/d/.."}, {"size", 30 << 20}}},
        {"folder_dot_15MiB", {{"kind", "folder"}, {"part", "/."}, {"size", 15 << 20}}},
    };
    for (const auto& [name, plan] : cases)
        benchmark::RegisterBenchmark((std::string("LargeCall/") + name).c_str(), BM_LargeCall, plan)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_benchmarks();

    auto context = testing_support::page_app_context("bench.large-call", {{"/index.html", kPage}});
    if (!context) return 1;

    atrium::Builder builder;
    if (!builder.manage(std::make_shared<app_lib::LocalRecordingState>())) return 1;
    bench_support::serve_page_reports(builder, g_bench, "bench_done");
    return bench_support::run_benchmarks_with_page(builder, std::move(*context), g_bench.ready,
                                                   g_bench.app);
}
