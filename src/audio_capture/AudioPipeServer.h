// Named audio pipes: the server end of a pipe that the encoder opens as an input file, fed by
// a writer thread from a chunk channel that any number of producers send on (until the encoder
// opens the pipe the writer keeps only the newest kQueueBeforeReader of it).
//
// The writer keeps the pipe fed in real time: when its producers deliver nothing for a while
// (a silent process, a page that stops sending, an idle sound card), it writes silence up to
// the present, so that an encoder mixing several inputs never waits on this one.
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

#include "platform/AudioPipe.h"
#include "platform/Clock.h"
#include "platform/Mpsc.h"
#include "platform/Result.h"

namespace app_lib::audio_capture {

inline constexpr const char* kLogTarget = "app_lib::audio_capture";

// How long the writer waits for a chunk before it checks the stop flag and the silence.
inline constexpr std::chrono::milliseconds kChunkReceiveWait{20};
// After this long without audio the writer fills the gap with silence, up to the present less
// kSilenceMargin, so that a late chunk lands close to its time.
inline constexpr std::chrono::milliseconds kSilenceAfter{150};
inline constexpr std::chrono::milliseconds kSilenceMargin{20};
// The written sound never runs further than this ahead of the present: sound that arrives for
// a time that silence has already filled (a source that starts late and then delivers what it
// held back in one burst) loses its oldest part, so that it stays with the picture.
inline constexpr std::chrono::milliseconds kLeadLimit{40};

// Before the encoder opens the pipe, at most this much sound waits for it (the newest).
inline constexpr std::chrono::seconds kQueueBeforeReader{3};

// Signed 16-bit little-endian PCM of this rate and channel count.
struct PcmFormat {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;
    [[nodiscard]] std::uint32_t frame_bytes() const { return 2u * channels; }
    // Whole frames' bytes that play in `d`.
    [[nodiscard]] std::uint64_t bytes_in(std::chrono::nanoseconds d) const;
};
inline constexpr PcmFormat kMicFormat{48000, 1};
inline constexpr PcmFormat kLoopbackFormat{48000, 2};

using Chunk = std::vector<std::uint8_t>;

// The recording's video as its audio pipes follow it, set by the recording's handler: when the
// encoder's frame 0 was due, so that the sound is placed on the same time line (a pipe that
// the encoder opens later fills the time since with silence when its source sent nothing),
// and whether the video has ended, after which the pipes end too: the encoder finishes its
// file only once every input has ended.
struct VideoTimeline {
    // The steady-clock time that the file's start stands for (frame 0's, less the picture's lag
    // behind the screen); 0 before the video starts.
    std::atomic<std::int64_t> origin_ns{0};
    // The steady-clock time at which the file's video ends (the end of its last frame), stored
    // before `ended` is set; 0 while the video runs.
    std::atomic<std::int64_t> end_ns{0};
    std::atomic<bool> ended{false};
};
using VideoTimelineRef = std::shared_ptr<VideoTimeline>;

// A sending end of a pipe's chunk channel; copies feed the same writer.
class ChunkSender {
  public:
    explicit ChunkSender(platform::mpsc::Sender<Chunk> tx) : tx_(std::move(tx)) {}
    // Queues the chunk without copying it; false (chunk dropped) once the writer has ended.
    bool send(Chunk chunk) const { return tx_.send(std::move(chunk)); }

  private:
    platform::mpsc::Sender<Chunk> tx_;
};

class AudioPipeServer {
  public:
    AudioPipeServer(std::string path, ChunkSender chunk_tx,
                    std::shared_ptr<std::atomic<bool>> stopped,
                    std::shared_ptr<platform::AudioPipe> pipe);
    AudioPipeServer(AudioPipeServer&&) noexcept = default;
    AudioPipeServer& operator=(AudioPipeServer&&) noexcept;
    AudioPipeServer(const AudioPipeServer&) = delete;
    AudioPipeServer& operator=(const AudioPipeServer&) = delete;
    // cancel_pending_io; does not wait for the writer.
    ~AudioPipeServer();

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const ChunkSender& chunk_tx() const { return chunk_tx_; }

  private:
    void cancel_pending_io();

    std::string path_;
    ChunkSender chunk_tx_;
    std::shared_ptr<std::atomic<bool>> stopped_;  // null once moved from
    std::shared_ptr<platform::AudioPipe> pipe_;   // shared with the writer
};

// Creates the pipe "tavrix-{base}-{pid}" carrying `format` and starts its writer thread, which
// follows `timeline` when given.
[[nodiscard]] platform::Result<AudioPipeServer> create_audio_pipe(std::string_view base,
                                                                  PcmFormat format,
                                                                  VideoTimelineRef timeline = {});

// The writer's body; `clock` paces the silence.
void audio_pipe_writer_thread(const std::shared_ptr<platform::AudioPipe>& pipe,
                              platform::mpsc::Receiver<Chunk>& chunk_rx, const std::string& base,
                              const std::atomic<bool>& stopped, const VideoTimelineRef& timeline,
                              PcmFormat format, platform::Clock& clock);

}  // namespace app_lib::audio_capture
