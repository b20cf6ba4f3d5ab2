// Reading JSON text from outside (a page call's body, the update manifest, the window-state
// file): the bounded reader beside the library's plain parse of the same text, at 1 MiB, for the
// shape that costs a reader the most per byte, a long array of empty objects (which the reader
// refuses after its scan: its values would take 21 bytes for each byte of text), and for a long
// array of numbers, the shape of the longest bodies the pages send (read whole).
#include <benchmark/benchmark.h>

#include <string>

#include "atrium/JsonRead.h"

namespace {

// "[v,v,…,v]" of about 1 MiB.
std::string repeated(const std::string& value) {
    std::string out = "[" + value;
    while (out.size() + value.size() + 2 <= 1024 * 1024) out += "," + value;
    return out + "]";
}

const std::string& empty_objects() {
    static const std::string text = repeated("{}");
    return text;
}

const std::string& numbers() {
    static const std::string text = repeated("255");
    return text;
}

void BM_BoundedReader(benchmark::State& state, const std::string& (*text)()) {
    for (auto _ : state) benchmark::DoNotOptimize(atrium::json_read::parse(text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK_CAPTURE(BM_BoundedReader, empty_objects, empty_objects)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BoundedReader, numbers, numbers)->Unit(benchmark::kMillisecond);

void BM_PlainParse(benchmark::State& state, const std::string& (*text)()) {
    for (auto _ : state) benchmark::DoNotOptimize(atrium::Json::parse(text(), nullptr, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK_CAPTURE(BM_PlainParse, empty_objects, empty_objects)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainParse, numbers, numbers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
