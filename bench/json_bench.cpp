// Reading JSON text from outside (a page call's body, the update manifest, the window-state
// file): the depth-bounded reader beside the library's plain parse of the same text, for the
// shape that costs a reader the most per byte, a long array of empty objects, at 1 MiB.
#include <benchmark/benchmark.h>

#include <string>

#include "atrium/JsonRead.h"

namespace {

// "[{},{},…,{}]" of exactly 1 MiB.
const std::string& empty_objects() {
    static const std::string text = [] {
        constexpr std::size_t kObjects = (1024 * 1024 - 1) / 3;
        std::string out = "[";
        for (std::size_t i = 0; i < kObjects; ++i) out += i ? ",{}" : "{}";
        return out + "]";
    }();
    return text;
}

void BM_ReadBoundedDepth(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(atrium::json_read::parse(empty_objects()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * empty_objects().size()));
}
BENCHMARK(BM_ReadBoundedDepth)->Unit(benchmark::kMillisecond);

void BM_PlainParse(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(atrium::Json::parse(empty_objects(), nullptr, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * empty_objects().size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
