// Our X11 capture beside ffmpeg's x11grab on the same display, in one run: the primary monitor
// captured for the same number of frames by both, ours into a handler's buffer (the path of
// BM_X11FrameToHandlerBuffer), ffmpeg's to its null output. Prints both frame rates and their
// ratio. Needs a display (DISPLAY set) whose primary monitor is at the origin, and ffmpeg on PATH.
//
//   capture_peer_bench [frames]      (default 3000)
//
// ffmpeg's start-up is taken out by timing a second, shorter run and using the difference.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CopyingHandler.h"
#include "local_recording/CaptureSession.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultFrames = 3000;
constexpr std::uint64_t kShortRunDivisor = 10;  // the start-up run captures this fraction

// Seconds our capture takes for `frames` frames after its first one; none when it cannot start.
std::optional<double> our_seconds(std::uint64_t frames, std::uint32_t& width,
                                  std::uint32_t& height) {
    auto monitor = platform::primary_monitor();
    if (!monitor) {
        std::fprintf(stderr, "no primary monitor: %s\n", monitor.error().text.c_str());
        return std::nullopt;
    }
    platform::CaptureSettings settings;
    settings.min_update_interval = std::chrono::microseconds(0);
    auto delivered = std::make_shared<bench::Delivered>();
    auto handle = platform::start_capture(*monitor, settings,
                                          platform::handler_kind<bench::CopyingHandler>(delivered));
    if (!handle) {
        std::fprintf(stderr, "the capture did not start: %s\n", handle.error().text.c_str());
        return std::nullopt;
    }
    std::unique_lock lock(delivered->mutex);
    delivered->cv.wait(lock, [&] { return delivered->frames > 0; });
    const std::uint64_t first = delivered->frames;
    const auto start = Clock::now();
    delivered->cv.wait(lock, [&] { return delivered->frames >= first + frames; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    width = delivered->width, height = delivered->height;
    lock.unlock();
    (void)app_lib::local_recording::stop_capture(std::move(*handle));
    return seconds;
}

// Seconds one ffmpeg x11grab run of `frames` frames of the area takes, start-up included.
std::optional<double> ffmpeg_seconds(std::uint64_t frames, std::uint32_t width,
                                     std::uint32_t height) {
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     "10000",
                                     "-video_size",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "-i",
                                     std::string(display ? display : ":0") + "+0,0",
                                     "-frames:v",
                                     std::to_string(frames),
                                     "-f",
                                     "null",
                                     "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "ffmpeg could not be started\n");
        return std::nullopt;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : kDefaultFrames;
    if (frames < kShortRunDivisor) {
        std::fprintf(stderr, "usage: capture_peer_bench [frames, at least %llu]\n",
                     static_cast<unsigned long long>(kShortRunDivisor));
        return 2;
    }
    std::uint32_t width = 0, height = 0;
    auto ours = our_seconds(frames, width, height);
    if (!ours) return 1;
    const std::uint64_t short_frames = frames / kShortRunDivisor;
    auto long_run = ffmpeg_seconds(frames, width, height);
    auto short_run = ffmpeg_seconds(short_frames, width, height);
    if (!long_run || !short_run || *long_run <= *short_run) return 1;
    const double ffmpeg = (*long_run - *short_run) / double(frames - short_frames);
    const double own = *ours / double(frames);
    std::printf("%llu frames of %ux%u on %s\n", static_cast<unsigned long long>(frames), width,
                height, std::getenv("DISPLAY"));
    std::printf("ours, to a handler's buffer   %7.3f ms/frame %7.0f frames/s\n", own * 1e3,
                1 / own);
    std::printf("ffmpeg x11grab, null output   %7.3f ms/frame %7.0f frames/s\n", ffmpeg * 1e3,
                1 / ffmpeg);
    std::printf("ratio of frame rates (ours / ffmpeg): %.2f\n", ffmpeg / own);
    return 0;
}
