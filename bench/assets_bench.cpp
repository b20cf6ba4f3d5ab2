// The embedded asset table: a path lookup in a table the size of a real front-end (633 paths),
// and serving its largest asset (a 16 MB model) beside a plain Brotli decode of the same stream.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ModelAsset.h"
#include "PerfectHashBuilder.h"
#include "app_config/AssetTable.h"
#include "atrium/Assets.h"

namespace {

// This count of paths is the size of the table; the two fixed paths are included in it.
constexpr std::size_t kPaths = 633;

// Paths shaped like a front-end build's: content-hashed bundles, fonts, images, locales.
std::vector<std::string> realistic_paths() {
    // A fixed seed makes every run build the same paths and so the same hash table.
    std::mt19937_64 random(7);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    auto hash = [&] {
        std::string h;
        // The alphabet has 64 characters, so random() % 64 picks each character of the 8-character
        // hash evenly.
        for (int i = 0; i < 8; ++i) h.push_back(alphabet[random() % 64]);
        return h;
    };
    const char* kinds[][2] = {{"/assets/chunk-", ".js"},
                              {"/assets/style-", ".css"},
                              {"/excalidraw-fonts/fonts/Virgil/", ".woff2"},
                              {"/appstore-images/windows/Square150x150Logo.scale-", ".png"},
                              {"/assets/font-", ".woff"},
                              {"/locales/en/ns-", ".json"}};
    // These two come first so that the path served later is always in the table.
    std::vector<std::string> paths = {"/index.html", "/models/denoiser_model.ort"};
    while (paths.size() < kPaths) {
        const auto& kind = kinds[random() % std::size(kinds)];
        paths.push_back(std::string(kind[0]) + hash() + kind[1]);
    }
    return paths;
}

// A table of kPaths entries whose every stream is the model's; built once for all benchmarks.
struct Fixture {
    // Members are initialized in the order they are declared: stream is compressed from model, so
    // model must be declared before it.
    std::vector<std::string> paths = realistic_paths();
    std::string model = bench::model_bytes();
    std::string stream = bench::compress(model);
    std::vector<app_config::MapEntry<std::string_view>> entries;
    std::vector<app_config::Displacement> displacements;
    app_config::AssetTable table;

    Fixture() {
        // slot_of[i] is the slot the perfect hash gives path i. Each entry is written at that
        // slot, so a lookup of path i lands on its own entry.
        auto index = asset_tools::build_perfect_hash(paths);
        entries.resize(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i)
            entries[index.slot_of[i]] = {paths[i], stream};
        displacements = index.displacements;
        table.assets = {index.key, displacements, entries};
    }
};

// A function-local static is built on its first call. That call comes before each benchmark's
// timed loop, so the costly compression is never timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_PathLookup(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.table.assets.find(f.paths[i]));
        // Cycles through every path in turn, so the timing averages over the whole table rather
        // than one key.
        i = (i + 1) % f.paths.size();
    }
}
BENCHMARK(BM_PathLookup);

void BM_PathLookupMiss(benchmark::State& state) {
    auto& f = fixture();
    // A path shaped like the real ones but absent, so the timing covers a lookup that misses.
    const std::string missing = "/assets/chunk-NotThere.js";
    for (auto _ : state) benchmark::DoNotOptimize(f.table.assets.find(missing));
}
BENCHMARK(BM_PathLookupMiss);

void BM_ServeLargestAsset(benchmark::State& state) {
    auto& f = fixture();
    // The asset source is made once, outside the timed loop, so each iteration times only the
    // request.
    auto source = app_config::make_asset_source(f.table);
    for (auto _ : state) {
        auto response = atrium::serve_app_request(
            *source, "atrium://localhost/models/denoiser_model.ort", "atrium://localhost");
        if (response.body.size() != f.model.size()) state.SkipWithError("wrong body");
        benchmark::DoNotOptimize(response);
    }
    // Each iteration yields the whole decoded model, 16,246,896 bytes, which gives the throughput.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(f.model.size()));
    state.counters["stored_bytes"] = double(f.stream.size());
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMillisecond);

void BM_PlainBrotliDecode(benchmark::State& state) {
    auto& f = fixture();
    // The output buffer is exactly the model's size, so a stream that decodes to more than that
    // makes the call fail.
    std::string out(f.model.size(), '\0');
    for (auto _ : state) {
        // The decoder overwrites size with the decoded length, so it is set back to the buffer's
        // capacity before each call.
        std::size_t size = out.size();
        auto r = BrotliDecoderDecompress(f.stream.size(),
                                         reinterpret_cast<const std::uint8_t*>(f.stream.data()),
                                         &size, reinterpret_cast<std::uint8_t*>(out.data()));
        if (r != BROTLI_DECODER_RESULT_SUCCESS || size != f.model.size())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(f.model.size()));
}
BENCHMARK(BM_PlainBrotliDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
