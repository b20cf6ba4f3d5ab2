// The capture handler of a local recording. The first frame starts the encoder (the sidecar
// "ffmpeg") with the recording's command line and opens the recording's audio gate; from then
// on a ticker thread writes the newest frame to the encoder's standard input 30 times a second
// on an absolute grid, repeating a frame when the source is idle, and an event-reader thread
// follows the encoder's output and its end. finalize() ends the ticker (which closes the
// encoder's input), waits for the encoder to finish the file and kills it after a time limit.
//
// Threads: create, handle_frame and handle_closed run on the capture thread under the capture's
// handler lock; the destruction (and with it finalize) where the last reference goes, normally
// the thread of stop_local_recording. The ticker ("rec-ticker") is joined by finalize with a
// 5 s limit; the event reader ("rec-events") is detached and ends with the encoder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "atrium/App.h"
#include "audio_capture/AudioPipeServer.h"
#include "local_recording/EncoderPicture.h"
#include "local_recording/FfmpegArgs.h"
#include "local_recording/RecordingTypes.h"
#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/Locked.h"
#include "platform/Mpsc.h"
#include "platform/PrivateFiles.h"
#include "platform/ScreenCapture.h"
#include "platform/Thread.h"
#include "platform/VideoEncoder.h"

namespace app_lib::local_recording {

// The target of every record of the recording's encoder.
inline constexpr const char* kBackendLogTarget = "app_lib::local_recording::windows_backend";

inline constexpr std::uint32_t kRecordingFps = 30;
inline constexpr std::chrono::nanoseconds kFrameInterval{33'333'333};  // 1/30 s, truncated
inline constexpr std::size_t kStderrTailLines = 40;
// A written frame shows the screen as it was, on average, one interval before its tick: frames
// are taken once an interval and a tick writes the newest one, each half an interval late on
// average. The sound is placed that much later on the file's time line, so that a picture and
// a sound of the same instant meet.
inline constexpr std::chrono::nanoseconds kPictureLag = kFrameInterval;
// The steady-clock time that the file's start stands for on the sound's time line, for a ticker
// whose grid starts at `start` (frame 0 is due at start + kFrameInterval).
[[nodiscard]] inline std::int64_t sound_origin_ns(std::chrono::steady_clock::time_point start) {
    return (start + kFrameInterval - kPictureLag).time_since_epoch().count();
}

// The bounds of finalize: the ticker's end, then the encoder's exit.
struct FinalizeLimits {
    std::chrono::nanoseconds ticker_join = std::chrono::seconds(5);
    std::chrono::nanoseconds ffmpeg_exit = std::chrono::seconds(15);
};
// Test seam: the bounds every later finalize uses.
void set_finalize_limits_for_testing(FinalizeLimits limits);

using Gate = std::shared_ptr<std::atomic<bool>>;
using WriteFrame = std::function<platform::Result<void>(std::span<const std::uint8_t>)>;

// How many distinct frames a ticker that is behind its grid keeps for the ticks it owes.
inline constexpr std::size_t kHeldFrames = 8;

// The frames the ticker writes: the newest one, and, while a blocked write holds the ticker
// behind its grid, the frame that was the newest at each deadline it still owes, so that a tick
// written late shows the screen of its own time, never a later one. Beyond kHeldFrames distinct
// frames a late tick repeats the last one held (older picture, never newer).
//
// Threads: put() on the capture thread, begin() and take() on the ticker; one lock guards all.
class TickFrames {
  public:
    explicit TickFrames(FrameBytes first) : newest_(std::move(first)) {}
    // Tick n is due at start + n × interval.
    void begin(platform::Clock::TimePoint start, std::chrono::nanoseconds interval);
    // A new frame that arrived at `now`: the ticks that fell due since the frame before it keep
    // that frame. The replaced frame is freed outside the lock.
    void put(FrameBytes frame, platform::Clock::TimePoint now);
    // The frame of tick n (increasing from 1); what earlier ticks kept is let go.
    [[nodiscard]] FrameBytes take(std::int64_t tick);

  private:
    struct Run {  // ticks from `first` up to the next run's first (or assigned_through_)
        std::int64_t first;
        FrameBytes frame;
    };
    std::mutex mutex_;  // guards everything below
    FrameBytes newest_;
    std::optional<platform::Clock::TimePoint> start_;
    std::chrono::nanoseconds interval_{1};
    std::int64_t next_tick_ = 1;         // the first tick not taken yet
    std::int64_t assigned_through_ = 0;  // the last tick whose frame a run keeps
    std::deque<Run> runs_;
};

// The ticker's loop: tick n is due at start + n × interval and writes the frame of that tick
// (TickFrames) once; when a write held it up it writes the ticks due back to back. Ends when
// `stop` is set (checked before and after each sleep) or a write fails (a warn record).
void run_ticker(const WriteFrame& write, const std::atomic<bool>& stop, TickFrames& frames,
                std::chrono::nanoseconds interval, platform::Clock& clock,
                platform::Clock::TimePoint start);

// The last kStderrTailLines lines of the encoder's standard error, oldest first.
class StderrTail {
  public:
    void push(std::string line);
    [[nodiscard]] std::size_t size() const { return lines_.size(); }
    [[nodiscard]] std::string joined() const;  // lines joined by "\n"

  private:
    std::deque<std::string> lines_;
};

// The end of the encoder, reported once by the event reader.
struct FfmpegTerminated {};

// The event reader's loop: counts output lines, keeps the stderr tail, logs the end and sends
// one message on `terminated_tx` when the encoder ends (nothing when the stream just ends).
void read_ffmpeg_events(platform::ChildEvents& events,
                        const platform::mpsc::Sender<FfmpegTerminated>& terminated_tx,
                        std::uint32_t pid);

// What a recording's handler is built from.
struct RecordingValues {
    atrium::AppHandle app;
    // The recording's file, created by the start; the encoder is given its child_path().
    std::shared_ptr<platform::NewFile> output;
    std::optional<AudioInput> mic;
    std::optional<AudioInput> system_audio;
    Gate video_started;
    RecordingQuality quality = RecordingQuality::Balanced;
    // Where the audio pipes learn when frame 0 was due (set as the ticker starts) and that the
    // video has ended (set by finalize once the encoder's video input is closed); none without
    // audio pipes.
    audio_capture::VideoTimelineRef timeline;
};

class RecordingCapture final : public platform::CaptureHandler {
  public:
    [[nodiscard]] static platform::Result<std::unique_ptr<RecordingCapture>> create(
        RecordingValues values);
    // Runs finalize (a repeat only logs).
    ~RecordingCapture() override;

    // Each frame is converted to the encoder's input format (encoder_picture). The first frame
    // starts the encoder; later frames replace the newest frame. A frame whose picture has
    // another size than the first's is dropped (the encoder's input size is fixed), and so is
    // every frame once finalize has run. A source too small for a picture fails the frame.
    [[nodiscard]] platform::Result<void> handle_frame(const platform::Frame& frame,
                                                      platform::FrameControl& control) override;
    // The source went away: finalize now.
    [[nodiscard]] platform::Result<void> handle_closed() override;

    void finalize();

  private:
    explicit RecordingCapture(RecordingValues values);
    platform::Result<void> start_encoder(PictureSize size, FrameBytes first);

    RecordingValues values_;
    platform::H264Encoder encoder_ = platform::h264_encoder();
    std::shared_ptr<TickFrames> latest_frame_;
    std::shared_ptr<std::atomic<bool>> ticker_stop_;
    std::unique_ptr<platform::NativeThread> ticker_;
    std::optional<platform::mpsc::Receiver<FfmpegTerminated>> ffmpeg_terminated_rx_;
    std::optional<std::uint32_t> ffmpeg_pid_;
    bool finalized_ = false;
    PictureSize size_;  // the first picture's; later pictures must match
    bool warned_resize_ = false;
};

// Ends process `pid` at once, with warn records.
void kill_process_by_pid(std::uint32_t pid);

}  // namespace app_lib::local_recording
