// Loopback audio costs. The back-end cases need a sound server (PULSE_SERVER, as scripts/test
// starts one) and are skipped without one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/LoopbackAudio.h"
#include "platform/PcmMixer.h"

namespace {

// The process source's loop-thread work per 10 ms when two streams of the tree play.
void BM_MixTwoStreamsPer10ms(benchmark::State& state) {
    platform::PcmMixer mixer(2, 2400);
    std::vector<std::int16_t> fragment(480 * 2, 1000);
    for (auto _ : state) {
        mixer.write(1, fragment);
        mixer.write(2, fragment);
        auto ready = mixer.take_ready();
        benchmark::DoNotOptimize(ready.data());
    }
}
BENCHMARK(BM_MixTwoStreamsPer10ms);

std::optional<platform::LoopbackClient> ready_system_client(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("no sound server (PULSE_SERVER unset)");
        return std::nullopt;
    }
    auto device = platform::default_render_device();
    if (!device) {
        state.SkipWithError(device.error().text.c_str());
        return std::nullopt;
    }
    auto client = (*device)->activate_loopback();
    if (!client || !client->initialize() || !client->create_event() ||
        !client->get_capture_service()) {
        state.SkipWithError("cannot prepare a loopback client");
        return std::nullopt;
    }
    return std::move(*client);
}

// What a capture thread does before its gate: connect, find the default output, open the
// stream (the start waits 500 ms for this to fail).
void BM_PrepareSystemCapture(benchmark::State& state) {
    for (auto _ : state) {
        auto client = ready_system_client(state);
        if (!client) break;
    }
}
BENCHMARK(BM_PrepareSystemCapture)->Unit(benchmark::kMillisecond);

// Starting and stopping a prepared stream: the delay between the gate opening and audio
// flowing is one start.
void BM_StartAndStopSystemCapture(benchmark::State& state) {
    auto client = ready_system_client(state);
    if (!client) return;
    for (auto _ : state) {
        if (!client->start() || !client->stop()) {
            state.SkipWithError("start or stop failed");
            break;
        }
    }
}
BENCHMARK(BM_StartAndStopSystemCapture)->Unit(benchmark::kMicrosecond);

}  // namespace
