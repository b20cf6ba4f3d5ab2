// A recording's loopback source: the whole system's sound or one process tree's.
#pragma once

#include <string>
#include <variant>

#include "audio_capture/SystemAudioCapture.h"
#include "process_audio_capture/ProcessAudioCapture.h"

namespace app_lib::audio_capture {

using AudioCapture =
    std::variant<SystemAudioCapture, ::app_lib::process_audio_capture::ProcessAudioCapture>;

// Answers the pipe path of whichever capture the variant holds; the reference points into that
// capture, so it lasts only while the capture does.
[[nodiscard]] inline const std::string& pipe_path(const AudioCapture& capture) {
    // The explicit reference return type stops the lambda from returning a copy.
    return std::visit([](const LoopbackCapture& c) -> const std::string& { return c.pipe_path(); },
                      capture);
}

// Answers the held capture's lost-sound handle, returned by value.
[[nodiscard]] inline LostSoundRef lost_sound(const AudioCapture& capture) {
    return std::visit([](const LoopbackCapture& c) { return c.lost_sound(); }, capture);
}

}  // namespace app_lib::audio_capture
