// The managed state of local recording: six parts, each behind its own lock, in this declared
// order (also the order in which a destroyed record destroys them). Between commands, `status`
// is Idle exactly when `capture` is empty, and then the other parts are empty too.
//
// Threads: the commands lock the parts on the main thread, a start on a thread of the runtime's
// blocking pool (holding `status` and then `capture` throughout); the recording's workers never
// lock a part, they share the flags and handlers inside them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "audio_capture/AudioCapture.h"
#include "audio_capture/AudioPipeServer.h"
#include "local_recording/CaptureSession.h"
#include "local_recording/RecordingTypes.h"
#include "platform/Locked.h"

namespace app_lib::local_recording {

struct LocalRecordingState {
    // Idle, Recording or Finalizing (Finalizing only inside a running stop).
    platform::Locked<LocalRecordingStatus> status;
    // The running recording's capture control handle.
    platform::Locked<std::optional<platform::CaptureHandle>> capture;
    // The microphone pipe "mic".
    platform::Locked<std::optional<::app_lib::audio_capture::AudioPipeServer>> mic_pipe;
    // A second sender of the microphone pipe's chunk channel.
    platform::Locked<std::optional<::app_lib::audio_capture::ChunkSender>> mic_sender;
    // The system or per-process loopback source.
    platform::Locked<std::optional<::app_lib::audio_capture::AudioCapture>> audio_capture;
    // The current recording's gate, set once its encoder runs.
    platform::Locked<std::shared_ptr<std::atomic<bool>>> video_started;

    LocalRecordingState() = default;
    LocalRecordingState(const LocalRecordingState&) = delete;
    LocalRecordingState& operator=(const LocalRecordingState&) = delete;
    // Empties the parts in declared order.
    ~LocalRecordingState();
};

}  // namespace app_lib::local_recording
