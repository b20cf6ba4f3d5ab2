// Named audio pipes: the server end of a pipe that the encoder opens as an input file, fed by
// a writer thread from a chunk channel that any number of producers send on. Until the encoder
// opens the pipe the writer holds what is sent (up to kHeldBeforeReader bytes, the newest).
//
// The writer places the sound on the recording's time line (SoundTimeline): each chunk where its
// source captured it, silence only where the source sent nothing, at most `gap_fill` behind the
// present so that an encoder mixing several inputs is never held up longer; at the video's end
// it writes what is queued and owed up to the end of the video, then ends the pipe.
//
// Threads: create_audio_pipe and the server's destruction run on the main thread; producers
// send from any thread; the writer thread (detached) is the only reader of the channel and
// the only writer of the pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio_capture/LostSound.h"
#include "audio_capture/SoundTimeline.h"
#include "platform/AudioPipe.h"
#include "platform/Clock.h"
#include "platform/Mpsc.h"
#include "platform/Result.h"

namespace app_lib::audio_capture {

inline constexpr const char* kLogTarget = "app_lib::audio_capture";

// How long the writer waits for a chunk before it checks the stop flag and the silence.
inline constexpr std::chrono::milliseconds kChunkReceiveWait{20};

// Before the encoder opens the pipe, at most this many bytes wait for it (the newest): minutes
// of sound, which an encoder that failed before opening its inputs does not let pile up for
// ever.
inline constexpr std::size_t kHeldBeforeReader = 16u << 20;

// How far behind the present a silent source's time line may fall before silence fills it. The
// page's microphone arrives through the page's main thread and ours, which stall for seconds on
// a busy desktop and then send what they held back; the loopback sources are read by a thread
// of ours. Meanwhile the encoder waits for the sound, and the pictures queue (RecordingCapture
// keeps about 5 s of 1080p).
inline constexpr std::chrono::milliseconds kMicGapFill{4000};
inline constexpr std::chrono::milliseconds kLoopbackGapFill{500};
// Microphone sound after a gap goes on at its run's count once a chunk comes within
// kMicLateWithin of the lag the run had before it, or once its chunks have caught up
// kMicBurstOver on it (SoundTimeline): a page that was held up sends what it held back at once,
// while one that paused sends as it plays and stays behind by the pause.
inline constexpr std::chrono::milliseconds kMicLateWithin{100};
inline constexpr std::chrono::milliseconds kMicBurstOver{1000};
// Once the source is done (its server dropped), the writer places what it sent and waits this
// long at most for the video's end.
inline constexpr std::chrono::seconds kVideoEndWait{30};

// What a pipe carries and how its silence is told from its lateness. A loopback source says
// itself when it lost sound, so its count is trusted.
struct PipeSource {
    PcmFormat format;
    SourceTiming timing;
};
inline constexpr PcmFormat kMicFormat{48000, 1};
inline constexpr PcmFormat kLoopbackFormat{48000, 2};
inline constexpr PipeSource kMicSource{kMicFormat, {kMicGapFill, kMicLateWithin, kMicBurstOver}};
inline constexpr PipeSource kLoopbackSource{kLoopbackFormat, {kLoopbackGapFill, std::nullopt}};

// The recording's video as its audio pipes follow it, set by the recording's handler: when the
// encoder's frame 0 was due, so that the sound is placed on the same time line (a pipe that
// the encoder opens later fills the time since with silence when its source sent nothing),
// and whether the video has ended, after which the pipes end too: the encoder finishes its
// file only once every input has ended.
struct VideoTimeline {
    // The steady-clock time that the file's start stands for: the moment the start answered the
    // page, or frame 0's capture if that came first (frame 0 then stands for the time between);
    // 0 before either.
    std::atomic<std::int64_t> origin_ns{0};
    // The steady-clock time at which the file's video ends (the end of its last frame), stored
    // before `ended` is set; 0 while the video runs.
    std::atomic<std::int64_t> end_ns{0};
    std::atomic<bool> ended{false};

    // Sets the origin to `ns` unless it is set already; answers the origin that holds.
    std::int64_t claim_origin(std::int64_t ns) {
        std::int64_t set = 0;
        return origin_ns.compare_exchange_strong(set, ns) ? ns : set;
    }
};
using VideoTimelineRef = std::shared_ptr<VideoTimeline>;

// A sending end of a pipe's chunk channel; copies feed the same writer. Each chunk is stamped
// with the time it is handed over, which places its sound.
class ChunkSender {
  public:
    explicit ChunkSender(platform::mpsc::Sender<TimedChunk> tx,
                         platform::Clock& clock = platform::steady_clock())
        : tx_(std::move(tx)), clock_(&clock) {}
    // Queues the chunk without copying it; false (chunk dropped) once the writer has ended.
    // `resync`: the source lost sound just before it; `page_time`: the page's own time of its
    // first sample.
    bool send(Chunk chunk, bool resync = false,
              std::optional<std::chrono::nanoseconds> page_time = std::nullopt) const {
        return tx_.send(TimedChunk{std::move(chunk), clock_->now(), resync, page_time});
    }

  private:
    platform::mpsc::Sender<TimedChunk> tx_;
    platform::Clock* clock_;
};

class AudioPipeServer {
  public:
    AudioPipeServer(std::string path, ChunkSender chunk_tx,
                    std::shared_ptr<std::atomic<bool>> stopped,
                    std::shared_ptr<platform::AudioPipe> pipe, VideoTimelineRef timeline = {});
    AudioPipeServer(AudioPipeServer&&) noexcept = default;
    AudioPipeServer& operator=(AudioPipeServer&&) noexcept;
    AudioPipeServer(const AudioPipeServer&) = delete;
    AudioPipeServer& operator=(const AudioPipeServer&) = delete;
    // cancel_pending_io; does not wait for the writer. A writer that feeds a running video is
    // left to write what was sent up to the video's end; any other is cancelled.
    ~AudioPipeServer();

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const ChunkSender& chunk_tx() const { return chunk_tx_; }

  private:
    void cancel_pending_io();

    std::string path_;
    ChunkSender chunk_tx_;
    std::shared_ptr<std::atomic<bool>> stopped_;  // null once moved from
    std::shared_ptr<platform::AudioPipe> pipe_;   // shared with the writer
    VideoTimelineRef timeline_;
};

// Creates the pipe "tavrix-{base}-{pid}" carrying `source`'s sound and starts its writer
// thread, which follows `timeline` when given and adds to `lost` the sound its source lost.
[[nodiscard]] platform::Result<AudioPipeServer> create_audio_pipe(std::string_view base,
                                                                  PipeSource source,
                                                                  VideoTimelineRef timeline = {},
                                                                  LostSoundRef lost = {});

// The writer's body; `clock` paces the silence.
void audio_pipe_writer_thread(const std::shared_ptr<platform::AudioPipe>& pipe,
                              platform::mpsc::Receiver<TimedChunk>& chunk_rx,
                              const std::string& base, const std::atomic<bool>& stopped,
                              const VideoTimelineRef& timeline, PipeSource source,
                              platform::Clock& clock, const LostSoundRef& lost = {});

}  // namespace app_lib::audio_capture
