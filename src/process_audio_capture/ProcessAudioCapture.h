// The per-process loopback source of a window recording: what the window's process and its
// descendants play (on Linux the monitor streams of their sink inputs), into the pipe
// "process-audio".
//
// Threads: the start blocks for kProcessAudioStartWait (a recording starts on a thread of the
// runtime's blocking pool).
#pragma once

#include <chrono>
#include <cstdint>

#include "audio_capture/LoopbackCapture.h"

namespace app_lib::process_audio_capture {

inline constexpr const char* kLogTarget = "app_lib::process_audio_capture::windows_impl";
inline constexpr std::chrono::milliseconds kProcessAudioStartWait{1500};

struct ProcessAudioCapture : audio_capture::LoopbackCapture {
    using LoopbackCapture::LoopbackCapture;
    explicit ProcessAudioCapture(LoopbackCapture capture) : LoopbackCapture(std::move(capture)) {}
};

// Starts the capture thread of process `pid`'s sound, which streams at once. Fails at once when
// the process is gone, or with the text of a thread that fails within 1.5 s.
[[nodiscard]] platform::Result<ProcessAudioCapture> start_process_audio_capture(
    std::uint32_t pid, audio_capture::VideoTimelineRef timeline = {});

}  // namespace app_lib::process_audio_capture
