// A 1920x1080 recording of a changing screen, ours beside ffmpeg's own x11grab with the same
// encoder settings, the tool a user would otherwise pick. Run by hand under a display, pinned
// to two cores:
//
//     taskset -c 0,1 build/bench/recording_bench [seconds=60] [--other-windows N...]
//
// With --other-windows ours runs once for each N with N other programs' windows on the screen
// (and a hidden window marked to be left out of captures, as the client's overlays are), and
// prints for each the capture's frame rate and the capture thread's time per frame (the mean and
// longest time between two frames, and its CPU time per frame).
// Ours is the client's pipeline: the X11 capture converted to the encoder's input format into the
// newest-frame slot, the recording's ticker writing it to the ffmpeg sidecar 30 times a second, and
// a microphone pipe kept fed with silence (the client's own code for each). It reports frames
// written on schedule and late (a write that began more than one interval after its deadline), the
// longest backlog in frames, the CPU of ffmpeg and of our own threads, the frames in the file, and
// the audio/video offsets of the file: a white flash on screen and a beep into the microphone pipe
// are made at the same instant 1 s, 3 s and 30 s into the recording (while the encoder starts, and
// long after), and each offset is where the beep starts in the file's sound less where the flash
// starts in its video. The peer reports the frames in its file, ffmpeg's own dup/drop counts and
// its CPU.
//
//     build/bench/recording_bench --page [seconds=10] [client]
//
// records through the client itself (this tree's unless another executable is named, for a
// comparison; it must have the test hooks, as build/'s has) a
// page that keeps its own time (tests/support/PageClock.h), with its microphone, with its
// microphone paused from 4.0 to 6.5 s, paused six times from 0.3 to 12 s (38 s), stalled twice,
// and with a new track in 4096-sample chunks (each of these three with and without the page's
// time on its chunks), and playing the same beeps as system sound, each once on a
// quiet machine and once with a busy loop per core (TAVRIX_BENCH_ONLY=text runs only the
// variants whose name holds the text), and prints the start call's length and the
// page's paints meanwhile, and per second of the file where its picture and its sound
// stand against the page's own time (after the paint's latency to the screen), the page sound
// lost or cut, the file's length against the time from the start's answer to the stop call and
// against the client's own time line (where a client with the test hooks notes it began and
// ended), and the age of frame 0's picture at the start's answer.
//
//     build/bench/recording_bench --stop [seconds=6] [client] [--busy]
//
// has the client record the whole screen, its page repainting every 40 ms, and stop (run it
// under a display of the size to measure, such as an Xvfb of 3840x2160), quiet or with a busy
// loop per core: how long the start's and the stop's answers take, the page's status calls
// (every 100 ms) while it records and while it stops, how many took over 100 ms and the slowest,
// the pictures passed over, and the file's size, frames and length.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "atrium/Config.h"
#include "audio_capture/AudioPipeServer.h"
#include "local_recording/CaptureSession.h"
#include "local_recording/EncoderPicture.h"
#include "local_recording/FfmpegArgs.h"
#include "local_recording/PictureStream.h"
#include "local_recording/RecordingCapture.h"
#include "platform/ChildProcess.h"
#include "platform/VideoEncoder.h"
#include "support/BusyLoad.h"
#include "support/OtherWindows.h"
#include "support/PageClock.h"
#include "support/Subprocess.h"
#include "support/TinyHttpServer.h"

namespace {

using namespace std::chrono_literals;
namespace lr = app_lib::local_recording;
namespace ac = app_lib::audio_capture;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double cpu_of(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return cpu_seconds(usage);
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The changing screen: a full-screen window in a process of its own (so that its CPU is not
// ours), repainted with a new colour and a moving square every 10 ms; a byte on `flash_fd`
// paints it white for 200 ms.
pid_t start_animator(int& flash_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid != 0) {
        close(fds[0]);
        flash_fd = fds[1];
        return pid;
    }
    close(fds[1]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) _exit(1);
    const int screen = DefaultScreen(display);
    Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, kWidth, kHeight, 0, 0, 0);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
    XMapRaised(display, window);
    GC gc = XCreateGC(display, window, 0, nullptr);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    auto white_until = SteadyClock::now();
    for (unsigned tick = 0;; ++tick) {
        char byte;
        const ssize_t got = read(fds[0], &byte, 1);
        if (got == 1) white_until = SteadyClock::now() + 200ms;
        if (got == 0 || (got < 0 && errno != EAGAIN)) _exit(0);  // the bench has ended
        const bool white = SteadyClock::now() < white_until;
        XRaiseWindow(display, window);  // over other windows that came after it
        XSetForeground(display, gc, white ? 0xffffff : ((tick * 2654435761u) & 0x7f7f7f));
        XFillRectangle(display, window, gc, 0, 0, kWidth, kHeight);
        if (!white) {
            XSetForeground(display, gc, 0x00ff00);
            XFillRectangle(display, window, gc, static_cast<int>((tick * 13) % (kWidth - 200)),
                           static_cast<int>((tick * 7) % (kHeight - 200)), 200, 200);
        }
        XSync(display, False);
        std::this_thread::sleep_for(10ms);
    }
}

// What the capture thread did, as its handler saw it.
struct CaptureStats {
    std::mutex mutex;  // guards everything below
    std::uint64_t frames = 0;
    SteadyClock::time_point first, last;
    SteadyClock::duration longest_gap{};
    double cpu_first = 0, cpu_last = 0;  // the capture thread's CPU seconds at those frames
};

// Keeps the frames in the encoder's input format for the ticks, as the recording's handler does:
// the first frame's capture time is the grid's origin.
struct FrameSlot {
    std::shared_ptr<lr::TickFrames> frames;  // set before `started`
    platform::Clock::TimePoint origin;
    std::atomic<bool> started{false};
};

class SlotHandler final : public platform::CaptureHandler {
  public:
    static platform::Result<std::unique_ptr<SlotHandler>> create(
        std::shared_ptr<FrameSlot> slot, std::shared_ptr<CaptureStats> stats) {
        return std::unique_ptr<SlotHandler>(new SlotHandler(std::move(slot), std::move(stats)));
    }
    platform::Result<void> handle_frame(const platform::Frame& frame,
                                        platform::FrameControl&) override {
        const auto captured = platform::steady_clock().now();
        const auto format = platform::h264_encoder().input;
        if (!slot_->frames) {
            auto size = lr::picture_size(format, frame.width(), frame.height());
            if (!size) return tl::unexpected(size.error());
            slot_->frames = std::make_shared<lr::TickFrames>(captured, lr::kFrameInterval,
                                                             lr::picture_bytes(format, *size));
            slot_->origin = captured;
        }
        if (auto buffer = slot_->frames->buffer()) {
            if (auto converted = lr::encoder_picture(frame, format, *buffer); !converted)
                return tl::unexpected(converted.error());
            slot_->frames->put(std::move(*buffer), captured);
        }
        slot_->started.store(true);
        const auto now = SteadyClock::now();
        const double cpu = cpu_of(RUSAGE_THREAD);  // this is the capture thread
        std::lock_guard guard(stats_->mutex);
        if (stats_->frames++ == 0) {
            stats_->first = now, stats_->cpu_first = cpu;
        } else {
            stats_->longest_gap = std::max(stats_->longest_gap, now - stats_->last);
        }
        stats_->last = now, stats_->cpu_last = cpu;
        return {};
    }
    platform::Result<void> handle_closed() override { return {}; }

  private:
    SlotHandler(std::shared_ptr<FrameSlot> slot, std::shared_ptr<CaptureStats> stats)
        : slot_(std::move(slot)), stats_(std::move(stats)) {}
    std::shared_ptr<FrameSlot> slot_;
    std::shared_ptr<CaptureStats> stats_;
};

// Reads a child's events until it ends; keeps its last standard-error line.
struct EventDrain {
    std::mutex mutex;  // guards last_line
    std::string last_line;
    std::thread thread;
    explicit EventDrain(std::unique_ptr<platform::ChildEvents> events)
        : thread([this, events = std::move(events)] {
              while (auto event = events->next()) {
                  if (event->kind != platform::ChildEvent::Kind::Stderr) continue;
                  std::lock_guard guard(mutex);
                  if (event->text.find("frame=") != std::string::npos) last_line = event->text;
              }
          }) {}
    ~EventDrain() { wait(); }
    // Blocks until the child has ended and its output is read.
    void wait() {
        if (thread.joinable()) thread.join();
    }
};

long frames_in(const std::string& file) {
    auto text = run(
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets "
        "-of default=nw=1:nk=1 '" +
        file + "'");
    return text.empty() ? -1 : std::stol(text);
}

// Seconds from the start of the video to each white flash.
std::vector<double> flash_times(const std::string& file) {
    auto text = run(
        "ffmpeg -v error -i '" + file +
        "' -vf signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=- -f null - 2>/dev/null");
    std::vector<double> onsets;
    bool white = false;
    for (std::size_t at = 0; (at = text.find("pts_time:", at)) != std::string::npos; at += 9) {
        const double t = std::stod(text.substr(at + 9));
        const auto y = text.find("YAVG=", at);
        const bool now_white = y != std::string::npos && std::stod(text.substr(y + 5)) > 200;
        if (now_white && !white) onsets.push_back(t);
        white = now_white;
    }
    return onsets;
}

// Seconds from the start of the sound to each beep: a sample above a tenth of full scale after
// at least 0.3 s below it.
std::vector<double> beep_times(const std::string& file, const std::string& dir) {
    const std::string raw = dir + "/sound.raw";
    run("ffmpeg -v error -y -i '" + file + "' -vn -ac 1 -ar 48000 -f s16le '" + raw + "'");
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> onsets;
    std::size_t quiet = 48000;  // samples below the threshold so far
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto v =
            static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) | (bytes[i + 1] << 8));
        if (std::abs(v) <= 3276) {
            ++quiet;
            continue;
        }
        if (quiet >= 48000 * 3 / 10) onsets.push_back(static_cast<double>(i / 2) / 48000.0);
        quiet = 0;
    }
    return onsets;
}

// The moments of the flashes, in seconds into the recording: 1, 3 and 30, those before the end.
std::vector<int> flash_moments(int seconds) {
    std::vector<int> moments;
    for (int at : {1, 3, 30})
        if (at + 1 < seconds) moments.push_back(at);
    return moments;
}

struct TickerStats {
    std::uint64_t on_time = 0, late = 0;
    std::uint64_t late_after_start = 0;  // late ticks once the encoder is up (after 2 s)
    std::int64_t longest_backlog = 0, longest_backlog_after_start = 0;
};

int record_ours(int seconds, const std::string& dir, int flash_fd, const std::string& label) {
    const std::string file = dir + "/ours.mp4";
    auto program = platform::find_sidecar_program("ffmpeg");
    if (!program) return std::fprintf(stderr, "%s\n", program.error().text.c_str()), 1;
    auto timeline = std::make_shared<ac::VideoTimeline>();
    auto mic = ac::create_audio_pipe("bench-mic", ac::kMicSource, timeline);
    if (!mic) return std::fprintf(stderr, "%s\n", mic.error().text.c_str()), 1;
    const double self_before = cpu_of(RUSAGE_SELF), children_before = cpu_of(RUSAGE_CHILDREN);

    auto slot = std::make_shared<FrameSlot>();
    auto capture_stats = std::make_shared<CaptureStats>();
    auto capture = lr::start_recording_capture(
        std::nullopt, platform::handler_kind<SlotHandler>(slot, capture_stats));
    if (!capture) return std::fprintf(stderr, "%s\n", capture.error().text.c_str()), 1;
    while (!slot->started.load()) std::this_thread::sleep_for(1ms);
    // As the recording's handler does: the grid and the sound start at the first frame.
    const auto start = slot->origin;
    timeline->origin_ns.store(start.time_since_epoch().count());

    auto args = lr::build_ffmpeg_args(lr::RecordingQuality::Balanced, file,
                                      lr::AudioInput{mic->path(), 48000, 1}, std::nullopt);
    auto child = platform::spawn_child(*program, args);
    if (!child) return std::fprintf(stderr, "%s\n", child.error().text.c_str()), 1;
    EventDrain drain(std::move(child->events));

    TickerStats stats;
    lr::TickerStop stop{0};
    std::atomic<double> ticker_seconds{0};
    auto& clock = platform::steady_clock();
    std::thread ticker([&] {
        pthread_setname_np(pthread_self(), "rec-ticker");
        bool head_written = false;
        lr::run_ticker(
            [&](std::int64_t n, std::span<const std::uint8_t> bytes) -> platform::Result<void> {
                const auto late_by =
                    clock.now() - (start + n * lr::kFrameInterval + lr::kFrameInterval / 2);
                const bool started = n > 2 * static_cast<std::int64_t>(lr::kRecordingFps);
                const std::int64_t backlog = late_by / lr::kFrameInterval;
                if (late_by > lr::kFrameInterval) {
                    ++stats.late;
                    if (started) ++stats.late_after_start;
                } else {
                    ++stats.on_time;
                }
                stats.longest_backlog = std::max(stats.longest_backlog, backlog);
                if (started)
                    stats.longest_backlog_after_start =
                        std::max(stats.longest_backlog_after_start, backlog);
                if (!head_written) {
                    head_written = true;
                    if (auto r = child->input->write(lr::picture_stream_head(
                            platform::h264_encoder().input, {kWidth, kHeight}, lr::kFrameInterval));
                        !r)
                        return r;
                }
                if (auto r = child->input->write(
                        lr::picture_block_head(n * lr::kFrameInterval, bytes.size()));
                    !r)
                    return r;
                return child->input->write(bytes);
            },
            stop, *slot->frames, lr::kFrameInterval, clock, start, {}, {}, /*skip_repeats=*/true);
        ticker_seconds = cpu_of(RUSAGE_THREAD);
    });

    // A flash and a beep at the same instant, 1 s, 3 s and 30 s into the recording (those that
    // fit): the first while the encoder is still starting, the last long after.
    for (const int at : flash_moments(seconds)) {
        std::this_thread::sleep_until(start + std::chrono::seconds(at));
        (void)!write(flash_fd, "f", 1);
        // The beep as a microphone captures it: 10 ms chunks, each sent once it has been heard.
        const auto beep_start = SteadyClock::now();
        for (int chunk = 0; chunk < 10; ++chunk) {
            std::vector<std::uint8_t> bytes(480 * 2);
            for (std::size_t i = 0; i < 480; ++i) {
                const auto v = static_cast<std::int16_t>(
                    16000 * std::sin(2 * std::numbers::pi * 1000 *
                                     static_cast<double>(chunk * 480 + i) / 48000));
                bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
                bytes[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
            }
            std::this_thread::sleep_until(beep_start + (chunk + 1) * 10ms);
            mic->chunk_tx().send(std::move(bytes));
        }
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));

    mic = platform::fail("stopped");  // audio first, as a stop does
    stop = clock.now().time_since_epoch().count();
    ticker.join();
    child->input.reset();
    drain.wait();
    (void)lr::stop_recording_capture(std::move(*capture));
    const double ffmpeg_cpu = cpu_of(RUSAGE_CHILDREN) - children_before;
    const double self_cpu = cpu_of(RUSAGE_SELF) - self_before;
    const double ticker_cpu = ticker_seconds.load();

    const auto flashes = flash_times(file);
    const auto beeps = beep_times(file, dir);
    std::printf(
        "ours%s: %d s, ticks on schedule %llu, late %llu (after the first 2 s: %llu), longest "
        "backlog %lld "
        "frames (after the first 2 s: %lld), frames in file %ld\n",
        label.c_str(), seconds, static_cast<unsigned long long>(stats.on_time),
        static_cast<unsigned long long>(stats.late),
        static_cast<unsigned long long>(stats.late_after_start),
        static_cast<long long>(stats.longest_backlog),
        static_cast<long long>(stats.longest_backlog_after_start), frames_in(file));
    std::printf(
        "ours%s: CPU ffmpeg %.1f s, capture+ticker+pipe %.1f s (of which the ticker's writes %.1f "
        "s), "
        "total %.1f s (%.0f %% of one core)\n",
        label.c_str(), ffmpeg_cpu, self_cpu, ticker_cpu, ffmpeg_cpu + self_cpu,
        100 * (ffmpeg_cpu + self_cpu) / seconds);
    const auto moments = flash_moments(seconds);
    for (std::size_t i = 0; i < moments.size(); ++i) {
        if (i < flashes.size() && i < beeps.size())
            std::printf(
                "ours%s: audio/video offset at %d s: %+.3f s (beep onset less flash onset)\n",
                label.c_str(), moments[i], beeps[i] - flashes[i]);
        else
            std::printf("ours%s: audio/video offset at %d s: not found (%zu flashes, %zu beeps)\n",
                        label.c_str(), moments[i], flashes.size(), beeps.size());
    }
    std::printf("ours%s: ffmpeg's last stats: %s\n", label.c_str(), drain.last_line.c_str());
    {
        std::lock_guard guard(capture_stats->mutex);
        const auto& c = *capture_stats;
        const double span = std::chrono::duration<double>(c.last - c.first).count();
        const double gaps = c.frames > 1 ? static_cast<double>(c.frames - 1) : 1;
        std::printf(
            "ours%s: capture %.1f frames/s, one every %.2f ms (longest gap %.1f ms); capture "
            "thread CPU per frame %.2f ms\n",
            label.c_str(), span > 0 ? gaps / span : 0, 1000 * span / gaps,
            1000 * std::chrono::duration<double>(c.longest_gap).count(),
            1000 * (c.cpu_last - c.cpu_first) / gaps);
    }
    return 0;
}

int record_peer(int seconds, const std::string& dir) {
    const std::string file = dir + "/peer.mp4";
    auto program = platform::find_sidecar_program("ffmpeg");
    if (!program) return 1;
    const char* display = std::getenv("DISPLAY");
    auto encoder = platform::h264_encoder();
    std::vector<std::string> args{
        "-y", "-f", "x11grab", "-framerate", "30", "-video_size",
        std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", display,
        // the same audio encoding as ours: a silent microphone
        "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-map", "0:v", "-map", "1:a", "-c:a",
        "aac", "-b:a", "128k", "-t", std::to_string(seconds), "-c:v", encoder.name};
    args.insert(args.end(), encoder.options.begin(), encoder.options.end());
    // ffmpeg converts the grabbed picture to what our encoder is fed.
    args.insert(args.end(), {"-pix_fmt", platform::ffmpeg_pixel_format(encoder.input)});
    args.insert(args.end(), {"-b:v", "2500k", "-movflags", "+faststart", file});
    const double children_before = cpu_of(RUSAGE_CHILDREN);
    auto child = platform::spawn_child(*program, args);
    if (!child) return std::fprintf(stderr, "%s\n", child.error().text.c_str()), 1;
    std::string last;
    {
        EventDrain drain(std::move(child->events));
        drain.wait();
        last = drain.last_line;
    }
    const double cpu = cpu_of(RUSAGE_CHILDREN) - children_before;
    std::printf("peer (x11grab): %d s, frames in file %ld, CPU %.1f s (%.0f %% of one core)\n",
                seconds, frames_in(file), cpu, 100 * cpu / seconds);
    std::printf("peer: ffmpeg's last stats (dup/drop): %s\n", last.c_str());
    return 0;
}

// A page that repaints itself every 40 ms, records the primary monitor for SECONDS asking for the
// status every 100 ms, then stops and, until the stop answers, goes on asking; it posts how long
// the start and the stop took and each status call, with the part of the recording it fell in.
constexpr const char* kStopPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let hue = 0;
setInterval(() => { document.body.style.background = `hsl(${hue = (hue + 7) % 360} 80% 50%)`; }, 40);
async function status(part, r) {
  const at = performance.now();
  const s = await A.invoke("local_recording_status", {});
  r.calls.push([performance.now() - at, part]);
  return s;
}
(async () => {
  const r = { calls: [] };
  try {
    const start = performance.now();
    await A.invoke("start_local_recording", { quality: "balanced", recordingDir: DIR,
                                              recordMic: false, recordSystemAudio: false });
    r.start_ms = performance.now() - start;
    r.file = (await status("run", r)).output_path;
    while (performance.now() - start < SECONDS * 1000) {
      const s = await status("run", r);
      if (s.thinned) r.thinned = s.thinned;
      await sleep(100);
    }
    const began = performance.now();
    let answered = null;
    const stop = A.invoke("stop_local_recording", {}).then(() => "null", (e) => String(e))
        .then((v) => { answered = performance.now() - began; return v; });
    while (answered === null && performance.now() - began < 300000) {
      await status("stop", r);
      await sleep(100);
    }
    r.stop = await stop;
    r.stop_ms = answered;
  } catch (e) {
    r.error = String(e);
  }
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
})();
</script></body></html>)html";

// The client records the whole screen for `seconds` and is stopped: how long the stop's answer
// takes, how the page's other calls fare meanwhile, and what the file holds.
int record_stop(int seconds, const std::string& client, bool busy) {
    std::unique_ptr<testing_support::BusyLoad> busy_load;
    if (busy) busy_load = std::make_unique<testing_support::BusyLoad>();
    testing_support::TempDir dir, home, runtime;
    std::string page(kStopPage);
    page.replace(page.find("SECONDS"), 7, std::to_string(seconds));
    page.replace(page.find("DIR"), 3, atrium::Json(dir.path()).dump());
    std::mutex mutex;  // guards report
    std::string report;
    testing_support::TinyHttpServer server([&](const testing_support::HttpRequest& request) {
        std::lock_guard guard(mutex);
        if (request.path == "/report") report = request.body;
        if (request.path == "/" || request.path == "/index.html")
            return testing_support::HttpAnswer{.body = page};
        return testing_support::HttpAnswer{.body = "<!doctype html><html><body></body></html>"};
    });
    const std::string load = run("cut -d' ' -f1-3 /proc/loadavg");
    testing_support::Subprocess process(
        {client}, {"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server.url(),
                   "HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime.path()});
    process.wait_while_running(
        [&] {
            std::lock_guard guard(mutex);
            return !report.empty();
        },
        std::chrono::seconds(seconds + 360));
    process.send_signal(SIGTERM);
    process.wait_for_exit(60s);
    std::lock_guard guard(mutex);
    if (report.empty())
        return std::fprintf(stderr, "no report:\n%s\n", process.stderr_text().c_str()), 1;
    const auto r = atrium::Json::parse(report);
    if (r.contains("error")) return std::fprintf(stderr, "%s\n", r.dump().c_str()), 1;
    struct Part {
        std::size_t calls = 0, over_100ms = 0;
        double slowest = 0;
    };
    std::map<std::string, Part> parts;
    for (const auto& call : r["calls"]) {
        auto& part = parts[call[1].get<std::string>()];
        const double ms = call[0].get<double>();
        ++part.calls;
        if (ms > 100) ++part.over_100ms;
        part.slowest = std::max(part.slowest, ms);
    }
    const std::string file = r["file"];
    std::printf(
        "stop of a %s screen after %d s (load %s%s): start answered after %.0f ms; status calls "
        "while recording %zu (%zu over 100 ms, the slowest %.0f ms), while stopping %zu (%zu over "
        "100 ms, the slowest %.0f ms); stop answered after %.0f ms (%s); %s; file %s, %ld frames, "
        "%s s\n",
        run("xdpyinfo | sed -n 's/ *dimensions: *\\([0-9x]*\\).*/\\1/p'").c_str(), seconds,
        load.c_str(), busy ? ", a busy loop per core" : "", r["start_ms"].get<double>(),
        parts["run"].calls, parts["run"].over_100ms, parts["run"].slowest, parts["stop"].calls,
        parts["stop"].over_100ms, parts["stop"].slowest, r["stop_ms"].get<double>(),
        r["stop"].get<std::string>().c_str(), r.value("thinned", "no picture passed over").c_str(),
        run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
            "csv=s=x:p=0 '" +
            file + "'")
            .c_str(),
        frames_in(file),
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'").c_str());
    return 0;
}

int record_page(int seconds, const std::string& client) {
    using namespace std::chrono_literals;
    struct Variant {
        const char* name;
        testing_support::PageClockOptions options;
        int seconds = 0;  // 0: as asked
    };
    // Pauses of 0.3, 0.8, 1.5, 3, 5 and 12 s with 2 s of sound after each, from 2 s on.
    testing_support::PageClockOptions pauses;
    {
        auto at = 2000ms;
        for (const auto length : {300ms, 800ms, 1500ms, 3000ms, 5000ms, 12000ms}) {
            pauses.more_pauses.emplace_back(at, at + length);
            at += length + 2000ms;
        }
    }
    const testing_support::PageClockOptions stalls{.stalls = {{3000ms, 376ms}, {6000ms, 306ms}}};
    const testing_support::PageClockOptions new_track{
        .pause_from = 4000ms, .pause_to = 4600ms, .chunk_samples = 4096};
    auto timeless = [](testing_support::PageClockOptions o) {
        o.page_time = false;
        return o;
    };
    const Variant variants[] = {
        {"microphone", {}},
        {"microphone paused 4.0-6.5 s", {.pause_from = 4000ms, .pause_to = 6500ms}},
        {"microphone paused 0.3, 0.8, 1.5, 3, 5 and 12 s", pauses, 38},
        {"microphone paused 0.3, 0.8, 1.5, 3, 5 and 12 s, no page time", timeless(pauses), 38},
        {"microphone, the page stalled 376 ms at 3 s and 306 ms at 6 s", stalls},
        {"microphone, the page stalled 376 ms at 3 s and 306 ms at 6 s, no page time",
         timeless(stalls)},
        {"microphone, a new track after 0.6 s at 4 s in 4096-sample chunks", new_track},
        {"microphone, a new track after 0.6 s at 4 s in 4096-sample chunks, no page time",
         timeless(new_track)},
        {"system sound", {.system_sound = true}},
    };
    // TAVRIX_BENCH_ONLY=text runs only the variants whose name holds it.
    const char* only = std::getenv("TAVRIX_BENCH_ONLY");
    for (const auto& variant : variants) {
        if (only && std::string(variant.name).find(only) == std::string::npos) continue;
        for (const bool busy : {false, true}) {
            std::unique_ptr<testing_support::BusyLoad> load;
            if (busy) load = std::make_unique<testing_support::BusyLoad>();
            const auto r = testing_support::record_page_clock(
                client, std::chrono::seconds(variant.seconds ? variant.seconds : seconds),
                variant.options);
            const char* label = busy ? "busy (a loop per core)" : "quiet";
            std::printf("page, %s, %s: %s", variant.name, label,
                        testing_support::describe(r).c_str());
            if (!r.error.empty())
                std::printf("page, %s, %s: %s\n", variant.name, label, r.error.c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--stop") {
        if (!std::getenv("DISPLAY")) return std::fprintf(stderr, "needs a display\n"), 2;
        const bool busy = std::string(argv[argc - 1]) == "--busy";
        const int args = busy ? argc - 1 : argc;
        return record_stop(args > 2 ? std::max(1, std::atoi(argv[2])) : 6,
                           args > 3 ? argv[3] : TAVRIX_BINARY, busy);
    }
    if (argc > 1 && std::string(argv[1]) == "--page") {
        if (!std::getenv("DISPLAY")) return std::fprintf(stderr, "needs a display\n"), 2;
        return record_page(argc > 2 ? std::max(3, std::atoi(argv[2])) : 10,
                           argc > 3 ? argv[3] : TAVRIX_BINARY);
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::vector<int> others;  // the numbers of other windows to run ours with
    for (int i = 3; argc > 2 && std::string(argv[2]) == "--other-windows" && i < argc; ++i)
        others.push_back(std::atoi(argv[i]));
    if (seconds < 5 || !std::getenv("DISPLAY") ||
        (argc > 2 && (std::string(argv[2]) != "--other-windows" || others.empty()))) {
        std::fprintf(stderr,
                     "usage (under a display): taskset -c 0,1 %s [seconds >= 5] "
                     "[--other-windows N...]\n",
                     argv[0]);
        return 2;
    }
    char dir_template[] = "/tmp/recording-bench-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    int flash_fd = -1;
    const pid_t animator = start_animator(flash_fd);
    std::this_thread::sleep_for(1s);
    int code = 0;
    if (others.empty()) {
        code = record_ours(seconds, dir, flash_fd, "");
    } else {
        for (const int n : others) {
            testing_support::OtherWindows windows(CAPTURE_TEST_WINDOWS, n);
            if (!windows.ready()) {
                std::fprintf(stderr, "the %d other windows did not show\n", n);
                code = 1;
                break;
            }
            if ((code = record_ours(seconds, dir, flash_fd,
                                    " with " + std::to_string(n) + " other windows")) != 0)
                break;
        }
    }
    if (code == 0) code = record_peer(seconds, dir);
    close(flash_fd);
    kill(animator, SIGKILL);
    waitpid(animator, nullptr, 0);
    std::filesystem::remove_all(dir);
    return code;
}
