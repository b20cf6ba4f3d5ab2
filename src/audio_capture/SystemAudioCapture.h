// The system loopback source of a recording: everything the default output device plays
// (on Linux the default sink's monitor), into the pipe "system-audio".
//
// Threads: the start blocks for kSystemAudioStartWait (a recording starts on a thread of the
// runtime's blocking pool).
#pragma once

#include <chrono>

#include "audio_capture/LoopbackCapture.h"

namespace app_lib::audio_capture {

inline constexpr std::chrono::milliseconds kSystemAudioStartWait{500};

struct SystemAudioCapture : LoopbackCapture {
    using LoopbackCapture::LoopbackCapture;
    explicit SystemAudioCapture(LoopbackCapture capture) : LoopbackCapture(std::move(capture)) {}
};

// Starts the capture thread of the system's sound, which streams at once; fails with the text of
// a thread that fails within 500 ms. Its pipe ends with the video.
[[nodiscard]] platform::Result<SystemAudioCapture> start_system_audio_capture(
    VideoTimelineRef timeline = {});

}  // namespace app_lib::audio_capture
