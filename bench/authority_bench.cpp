// The permission check runs before every command call: its cost per call, for the outcomes
// that matter (a granted framework command, the client's own command, a refusal), and its parts.
#include <benchmark/benchmark.h>

#include "app_config/Permissions.h"

namespace {

// Built once, on first use, from the manifests and the grant table. This keeps that build out of
// every check's timing.
const atrium::CommandAuthority& authority() {
    static const atrium::CommandAuthority instance(app_config::permission_manifests(),
                                                   *app_config::command_grant_table());
    return instance;
}

// The window label is given twice, matching the check's two label arguments, for a local call the
// grants allow.
void BM_CheckGrantedFrameworkCommand(benchmark::State& state) {
    const auto origin = atrium::CallOrigin::local();
    for (auto _ : state)
        benchmark::DoNotOptimize(authority().check("plugin:window|show",
                                                   "remote-control-frame-left",
                                                   "remote-control-frame-left", origin));
}
BENCHMARK(BM_CheckGrantedFrameworkCommand);

void BM_CheckOwnCommand(benchmark::State& state) {
    const auto origin = atrium::CallOrigin::local();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            authority().check("start_local_recording", "main", "main", origin));
}
BENCHMARK(BM_CheckOwnCommand);

// The same kind of call, but from a remote origin, times the path that ends in a refusal.
void BM_CheckRefusedFromRemotePage(benchmark::State& state) {
    const auto origin = atrium::CallOrigin::remote("https://elsewhere.example/");
    for (auto _ : state)
        benchmark::DoNotOptimize(authority().check("plugin:event|emit", "main", "main", origin));
}
BENCHMARK(BM_CheckRefusedFromRemotePage);

// Times origin classification on its own, with no start URL and a single extra scheme.
void BM_ClassifyOrigin(benchmark::State& state) {
    const std::vector<std::string> schemes = {"tavrix"};
    const std::optional<atrium::Url> start;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            atrium::classify_origin("atrium://localhost/pre-join/1234", start, schemes));
}
BENCHMARK(BM_ClassifyOrigin);

// The build that the static authority pays only once, timed here per iteration.
void BM_BuildManifestsAndTable(benchmark::State& state) {
    for (auto _ : state) {
        auto manifests = app_config::permission_manifests();
        auto table = app_config::command_grant_table();
        benchmark::DoNotOptimize(manifests);
        benchmark::DoNotOptimize(table);
    }
}
BENCHMARK(BM_BuildManifestsAndTable)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
