// The capture handler of a local recording. The first frame fixes the recording's time line (file
// time 0 is the start's answer to the page, or that frame's capture time when it came first;
// frame 0 stands for the time before it), starts the encoder (the sidecar "ffmpeg") with the
// recording's command line and opens the recording's audio gate; from then on a ticker thread
// writes one picture per 1/30 s of that time line to the encoder's standard input, each the
// screen of its own time, repeating a picture when the source is idle, and an event-reader
// thread follows the encoder's output and its end. finalize() has the ticker write every tick
// owed up to the stop and close the encoder's input, waits for the encoder to finish the file
// and kills it after a time limit.
//
// Threads: create, handle_frame and handle_closed run on the capture thread under the capture's
// handler lock; the destruction (and with it finalize) where the last reference goes, normally
// the stop's finishing thread. The ticker ("rec-ticker") is waited for by finalize while
// it makes progress (5 s without one at most); the event reader ("rec-events") is detached and
// ends with the encoder.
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
#include <variant>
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
// The bounds of finalize: the ticker's end (the time it may go without writing a frame, and the
// longest it may write the ticks owed at the stop: an encoder far behind would otherwise hold the
// stop for minutes; the ticks left are not written and the video ends earlier), then the
// encoder's exit.
struct FinalizeLimits {
    std::chrono::nanoseconds ticker_join = std::chrono::seconds(5);
    std::chrono::nanoseconds ticker_owed = std::chrono::seconds(10);
    std::chrono::nanoseconds ffmpeg_exit = std::chrono::seconds(15);
};
// Test seam: the bounds every later finalize uses.
void set_finalize_limits_for_testing(FinalizeLimits limits);

using Gate = std::shared_ptr<std::atomic<bool>>;

// Writes the picture of tick n (from 0), which shows from the file's time n × interval.
using WriteFrame =
    std::function<platform::Result<void>(std::int64_t tick, std::span<const std::uint8_t>)>;

// At most this much picture memory waits for the encoder (while it starts, which takes up to
// seconds, or while it falls behind): at 1920x1080 about 170 pictures, 5.6 s.
inline constexpr std::size_t kQueuedPictureBytes = std::size_t(512) << 20;

// The pictures of the ticks still to be written. Tick n stands for the screen at origin +
// n × interval (the file's time n × interval); its picture is the newest one captured up to half
// an interval after that, so that a source captured on the same grid lands on its own tick.
// While the ticker is behind, every tick it owes keeps the picture of its own time: a picture
// waits until the ticker has passed its ticks. The pictures' buffers are reused; at most
// max(3, memory_limit / picture_bytes) exist at a time, and a frame that finds none is left out
// (its ticks show the picture before it: an older one, never a newer one). Once the ticker has
// caught up, the spares a backlog needed are let go one a second: a ticker that keeps falling
// behind and catching up (an encoder at the edge of real time) reuses them instead of allocating
// and freeing pictures over and over.
//
// Threads: buffer(), put() and give_back() on the capture thread, take() and close() on the
// ticker; one lock guards all, held only to move buffers, never while bytes are copied.
class TickFrames {
  public:
    TickFrames(platform::Clock::TimePoint origin, std::chrono::nanoseconds interval,
               std::size_t picture_bytes, std::size_t memory_limit = kQueuedPictureBytes);

    // A buffer to convert a frame into: a spare one, a new one while under the limit, or none
    // once closed or at the limit (the frame is then left out and counted).
    [[nodiscard]] std::optional<PictureBytes> buffer();
    // The picture of a frame captured at `captured` (not earlier than the one before). A
    // picture of the same tick as the last one waiting replaces it.
    void put(PictureBytes picture, platform::Clock::TimePoint captured);
    // A buffer that was not filled after all.
    void give_back(PictureBytes picture);

    // The picture of tick n (n increasing from 0), valid until the next take() or close();
    // null before the first put().
    [[nodiscard]] const PictureBytes* take(std::int64_t tick);
    // The first tick of the picture take() answered last: the same for every tick it stands
    // for, another for each new picture.
    [[nodiscard]] std::int64_t taken_from() const;
    // The ticker has ended: pictures are no longer kept.
    void close();

    // Frames left out for want of a buffer.
    [[nodiscard]] std::uint64_t left_out() const;

  private:
    struct Waiting {
        std::int64_t first_tick;  // the first tick that shows it
        PictureBytes bytes;
    };
    [[nodiscard]] std::int64_t first_tick_of(platform::Clock::TimePoint captured) const;

    const platform::Clock::TimePoint origin_;
    const std::chrono::nanoseconds interval_;
    const std::size_t picture_bytes_;
    const std::size_t max_buffers_;
    mutable std::mutex mutex_;  // guards everything below
    std::deque<Waiting> waiting_;
    std::vector<PictureBytes> spare_;
    std::size_t buffers_ = 0;           // in waiting_, in spare_ and lent out by buffer()
    std::int64_t caught_up_takes_ = 0;  // takes since one found a backlog or let a spare go
    std::int64_t taken_from_ = -1;
    std::int64_t next_tick_ = 0;  // the first tick not taken yet
    bool closed_ = false;
    std::uint64_t left_out_ = 0;
};

// The ticker's stop: the steady-clock time (nanoseconds since the clock's epoch) from which no
// tick is owed; 0 while the recording runs. Set once.
using TickerStop = std::atomic<std::int64_t>;

// How many ticks a ticker whose grid starts at `origin` writes in all when it is stopped at
// `stop`: those that stand for a time nearer before the stop than after it, and tick 0 at least.
[[nodiscard]] std::int64_t ticks_before_stop(platform::Clock::TimePoint origin,
                                             platform::Clock::TimePoint stop,
                                             std::chrono::nanoseconds interval);

// How long after its time a tick is written: a frame captured for it may still be converting
// (a fresh picture buffer's page faults alone take up to a quarter of a second on a busy
// machine), and a tick written before its picture is put shows an older one.
inline constexpr std::chrono::milliseconds kPictureWait{300};

// How far behind its grid the ticker may fall (an encoder that does not keep up, or one that
// waits for a sound input behind the present, holds its writes) before it passes over the ticks
// whose time has gone, but the newest: the picture before stands for them, so the file keeps its
// length and its sound's time, with fewer pictures. Above the microphone's 4 s of held silence.
inline constexpr std::chrono::seconds kThinAfter{5};
// How long the ticks owed at the stop are written one by one before the rest but the last are
// passed over.
inline constexpr std::chrono::seconds kOwedAtStop{1};

// How a ticker ended: the pictures it wrote, and the ticks the file's picture covers (the last
// one written and those before it).
struct TickerEnd {
    std::int64_t written = 0;
    std::int64_t ticks = 0;
};

// Told, after ticks were passed over, how many were in all and the first tick not yet due.
using TicksPassedOver = std::function<void(std::int64_t passed_over, std::int64_t ticks)>;

// The ticker's loop: tick n (from 0) is due at origin + (n + ½) × interval + `picture_wait`,
// with the picture TickFrames keeps for it; with `skip_repeats`, a tick whose picture is the one
// written before is not written again (each picture carries its time: it stands until the next).
// When a write held
// it up it takes the ticks due back to back, and once more than kThinAfter behind it goes on at
// the newest tick due (a warn record, once). Once `stop` is set it takes, without waiting, every
// tick that stands for a time before the stop (to the nearest tick), and always writes the last
// of them, so that the file lasts to the stop; those left after kOwedAtStop are passed over but
// the last. Also ends when a write fails (a warn record).
TickerEnd run_ticker(const WriteFrame& write, const TickerStop& stop, TickFrames& frames,
                     std::chrono::nanoseconds interval, platform::Clock& clock,
                     platform::Clock::TimePoint origin, std::chrono::nanoseconds picture_wait = {},
                     const TicksPassedOver& passed_over = {}, bool skip_repeats = false);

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
struct FfmpegTerminated {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
    // The system's own words for its last error in the stderr tail ("No space left on device"),
    // or empty.
    std::string reason;
};

// Why an encoder that ended so did not write its file whole: none for an exit with code 0.
[[nodiscard]] std::optional<std::string> encoder_failure(const FfmpegTerminated& end);
// The text of a file the encoder could not write: the page and the log see it.
[[nodiscard]] std::string file_not_written(const std::string& path, const std::string& why);

// The event reader's loop: counts output lines, keeps the stderr tail, logs the end and sends
// one message on `terminated_tx` when the encoder ends (nothing when the stream just ends);
// `ended`, when given, is called with that message first.
void read_ffmpeg_events(platform::ChildEvents& events,
                        const platform::mpsc::Sender<FfmpegTerminated>& terminated_tx,
                        std::uint32_t pid,
                        const std::function<void(const FfmpegTerminated&)>& ended = {});

// What a recording's handler is built from.
struct RecordingValues {
    atrium::AppHandle app;
    // The recording's file, created by the start; the encoder is given its child_path().
    std::shared_ptr<platform::NewFile> output;
    std::optional<AudioInput> mic;
    std::optional<AudioInput> system_audio;
    Gate video_started;
    RecordingQuality quality = RecordingQuality::Balanced;
    // Where the audio pipes learn the file's time 0 (set by the start's answer or the first
    // frame, whichever comes first) and where the video ends (set once the ticker has written its
    // last frame, before finalize marks the video ended); none without audio pipes.
    audio_capture::VideoTimelineRef timeline;
    // Where the handler says that the file could not be written; none: only logged.
    std::shared_ptr<RecordingFailure> failure;
    // Where the handler says what of the picture the file lacks; none: only logged.
    std::shared_ptr<RecordingLosses> loss;
    // Why the picture ends when the source goes away by itself ("записываемый монитор
    // отключён").
    std::string source_gone = "источник записи пропал";
};

class RecordingCapture final : public platform::CaptureHandler {
  public:
    [[nodiscard]] static platform::Result<std::unique_ptr<RecordingCapture>> create(
        RecordingValues values);
    // Runs finalize (a repeat only logs).
    ~RecordingCapture() override;

    // Each frame is converted to the encoder's input format and kept for its ticks, its capture
    // time being when the back end read it (else the time of the call). The first frame starts
    // the encoder and fixes the file's picture size (file_picture_size); a later frame of another
    // size (a monitor that changed its mode) is fitted into it with bars. Every frame is dropped
    // once finalize has run; once the encoder has failed, the capture is asked to stop. A first
    // frame too small for a picture fails.
    [[nodiscard]] platform::Result<void> handle_frame(const platform::Frame& frame,
                                                      platform::FrameControl& control) override;
    // The source went away: finalize now, the picture's end reported through `loss`.
    [[nodiscard]] platform::Result<void> handle_closed() override;

    // Ends the recording: the ticker writes the ticks owed (within FinalizeLimits), the
    // encoder's input closes, the encoder is waited for (and killed after its limit) and its
    // exit status read; a file it could not write is reported through `failure`, a picture that
    // ends before the stop (`ended_why`: the source went away; or the owed ticks cut at the
    // limit) through `loss`. Blocks up to the limits; never on the main thread.
    void finalize(const std::string& ended_why = {});

  private:
    void report_failure(const std::string& why);
    // The picture ended before the stop, at `at` on the file's time line.
    void report_picture_end(std::chrono::nanoseconds at, const std::string& why);

    explicit RecordingCapture(RecordingValues values);
    platform::Result<void> start_encoder(const platform::Frame& frame, PictureSize size,
                                         platform::Clock::TimePoint captured);

    RecordingValues values_;
    platform::H264Encoder encoder_ = platform::h264_encoder();
    std::shared_ptr<TickFrames> latest_frame_;
    std::shared_ptr<TickerStop> ticker_stop_;
    platform::Clock::TimePoint origin_;  // frame 0's capture time, once the encoder runs
    std::unique_ptr<platform::NativeThread> ticker_;
    // Closes when the ticker ends; after the stop it carries one message per frame written.
    std::optional<platform::mpsc::Receiver<std::monostate>> ticker_progress_rx_;
    std::optional<platform::mpsc::Receiver<FfmpegTerminated>> ffmpeg_terminated_rx_;
    std::optional<std::uint32_t> ffmpeg_pid_;
    // The ticks the file's picture covers, stored by the ticker as it ends.
    std::shared_ptr<std::atomic<std::int64_t>> ticks_covered_;
    bool finalized_ = false;
    PictureSize size_;         // the file's pictures'
    PictureSize last_source_;  // the size of the frame before
    PictureBytes scaled_;      // a fitted frame on its way into its picture
};

// Ends process `pid` at once, with warn records.
void kill_process_by_pid(std::uint32_t pid);

}  // namespace app_lib::local_recording
