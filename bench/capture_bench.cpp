// Capture costs: one 1920x1080 frame from the X11 back end to a handler's packed buffer, beside
// a plain copy of the same bytes; and one target-list thumbnail of such a frame.
#include <benchmark/benchmark.h>

#include <cstring>

#include "CopyingHandler.h"
#include "local_recording/CaptureSession.h"
#include "local_recording/CaptureTargets.h"
#include "platform/ImageEncoding.h"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 4;

// Frames of the primary monitor (the whole 1920x1080 screen of the test display), captured as
// fast as the back end goes; each iteration is one more frame in the handler's buffer.
void BM_X11FrameToHandlerBuffer(benchmark::State& state) {
    auto monitor = platform::primary_monitor();
    if (!monitor) return state.SkipWithError(("no display: " + monitor.error().text).c_str());
    platform::CaptureSettings settings;
    settings.min_update_interval = std::chrono::microseconds(0);
    auto delivered = std::make_shared<bench::Delivered>();
    auto handle = platform::start_capture(*monitor, settings,
                                          platform::handler_kind<bench::CopyingHandler>(delivered));
    if (!handle) return state.SkipWithError(handle.error().text.c_str());
    std::uint64_t seen = 0;
    {
        std::unique_lock lock(delivered->mutex);
        delivered->cv.wait(lock, [&] { return delivered->frames > 0; });
        seen = delivered->frames;
    }
    for (auto _ : state) {
        std::unique_lock lock(delivered->mutex);
        delivered->cv.wait(lock, [&] { return delivered->frames > seen; });
        seen = delivered->frames;
    }
    (void)app_lib::local_recording::stop_capture(std::move(*handle));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_X11FrameToHandlerBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the above: one copy of the same number of bytes.
void BM_PlainCopyOfAFrame(benchmark::State& state) {
    std::vector<std::uint8_t> from(kFrameBytes, 0x5A), to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_PlainCopyOfAFrame)->Unit(benchmark::kMillisecond);

// A desktop-like frame: flat areas, gradients and some detail.
std::vector<std::uint8_t> desktop_like_frame() {
    std::vector<std::uint8_t> pixels(kFrameBytes);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint8_t* p = pixels.data() + (std::size_t(y) * kWidth + x) * 4;
            const bool window = x > 200 && x < 1400 && y > 100 && y < 900;
            p[0] = window ? 0xF0 : std::uint8_t(y / 5);
            p[1] = window ? std::uint8_t(((x / 8) % 2) * 0x40 + 0xB0) : std::uint8_t(x / 8);
            p[2] = window ? 0xF0 : 0x30;
            p[3] = 0xFF;
        }
    return pixels;
}

void BM_ThumbnailDataUrl(benchmark::State& state) {
    auto frame = desktop_like_frame();
    for (auto _ : state) {
        auto url = app_lib::local_recording::thumbnail_data_url(frame, kWidth, kHeight);
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ThumbnailDataUrl)->Unit(benchmark::kMillisecond);

// Its parts: the nearest-sample scale alone and the PNG encoding of the 320x180 result.
void BM_ThumbnailScaleOnly(benchmark::State& state) {
    auto frame = desktop_like_frame();
    for (auto _ : state)
        benchmark::DoNotOptimize(app_lib::local_recording::make_thumbnail(frame, kWidth, kHeight));
}
BENCHMARK(BM_ThumbnailScaleOnly)->Unit(benchmark::kMicrosecond);

void BM_ThumbnailPngOnly(benchmark::State& state) {
    auto frame = desktop_like_frame();
    auto image = app_lib::local_recording::make_thumbnail(frame, kWidth, kHeight);
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::encode_png(image.bgra, image.width, image.height));
}
BENCHMARK(BM_ThumbnailPngOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
