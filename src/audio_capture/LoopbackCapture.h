// A recording's loopback source, common to the system and the per-process kind: an audio pipe
// and the stop flag of a detached capture thread that streams the loopback packets into the
// pipe from its start on (the pipe keeps them until the encoder reads, and places them on the
// file's time line from its time 0 on).
//
// A stream that fails once it runs (the sound server went away or restarted, the device was
// removed) is opened again every kLoopbackReopenEvery until it runs again or the capture stops;
// what comes then is placed by its time. What was lost meanwhile, and around a move of the
// stream to another device or an overrun, goes to the capture's LostSound record.
//
// Threads: the start (which blocks for its wait) runs where the recording's start runs, the
// destruction on any thread; the capture thread is detached and owns what it uses; it ends at
// its next check of the stop flag (within about 1 s).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio_capture/AudioPipeServer.h"
#include "platform/LoopbackAudio.h"

namespace app_lib::audio_capture {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::milliseconds kLoopbackPacketWait{1000};  // one wait for a packet
inline constexpr std::chrono::milliseconds kLoopbackReopenEvery{250};

// The texts of one kind of loopback thread; {pid} already filled in.
struct LoopbackTexts {
    const char* log_target;
    std::string activate;     // "...: " + error
    std::string initialize;   // "...: " + error
    std::string start;        // "...: " + error
    std::string read;         // "...: " + error (warn)
    std::string stop_prefix;  // info, followed by the counts
    bool stop_names_tick;     // the system text names the elapsed time twice
    std::string stopped;      // info
    std::string failed;       // "...: " + error (error)
};

class LoopbackCapture {
  public:
    LoopbackCapture(AudioPipeServer pipe, StopFlag stop, LostSoundRef lost);
    LoopbackCapture(LoopbackCapture&&) noexcept = default;
    // Ends the capture held before, as the destruction does.
    LoopbackCapture& operator=(LoopbackCapture&& other) noexcept;
    // Sets the stop flag, then drops the pipe; does not wait for the thread.
    ~LoopbackCapture();

    [[nodiscard]] const std::string& pipe_path() const { return pipe_->path(); }
    // What the source has lost so far; shared with its threads, so it may outlive the capture.
    [[nodiscard]] const LostSoundRef& lost_sound() const { return lost_; }

  private:
    void release();

    std::optional<AudioPipeServer> pipe_;
    StopFlag stop_;
    LostSoundRef lost_;
};

// The steps of one kind of source before its stream is prepared: the thread's audio set-up and
// the activation of the client (errors already worded).
using ActivateLoopback = std::function<platform::Result<platform::LoopbackClient>()>;

// Creates the pipe `base`, starts the capture thread and waits up to `wait` for it to fail.
[[nodiscard]] platform::Result<LoopbackCapture> start_loopback_capture(
    std::string_view base, LoopbackTexts texts, ActivateLoopback activate,
    VideoTimelineRef timeline, std::chrono::milliseconds wait);

}  // namespace app_lib::audio_capture
