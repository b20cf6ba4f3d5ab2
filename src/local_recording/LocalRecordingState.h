// The managed state of local recording: eleven parts, each behind its own lock, in this declared
// order (also the order in which a destroyed record destroys them, after a start on its way and
// the finisher have been waited for). Outside a start's steps (Starting), `status` is Recording
// exactly when `capture` holds a handle; Idle means the other parts are empty too, except a
// finisher that has set Idle and is answering its stop.
//
// Threads: the commands lock the parts on the main thread; a start's steps put what they begin
// into the parts from a thread of the runtime's blocking pool, and set `status` there when done;
// the stop's finisher locks `status` (to set Idle) and reads the recording's failure it was
// handed; the recording's other workers never lock a part, they share the flags and handlers
// inside them. `stop_after_start` is locked only inside `status`.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "audio_capture/AudioCapture.h"
#include "audio_capture/AudioPipeServer.h"
#include "local_recording/CaptureSession.h"
#include "local_recording/RecordingTypes.h"
#include "platform/Locked.h"
#include "platform/Thread.h"

namespace app_lib::local_recording {

struct LocalRecordingState {
    // Idle, Starting (from a start until its steps are done), Recording or Finalizing (from a
    // stop until its finisher has finished the file).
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
    // The current recording's failure, shared with its handler.
    platform::Locked<std::shared_ptr<RecordingFailure>> failure;
    // The thread of the last stop ("rec-finish"): stops the capture, finishes the file, sets
    // Idle and answers the stop.
    platform::Locked<std::unique_ptr<platform::NativeThread>> finisher;
    // The answer of a stop that came while Starting: the start runs that stop once it is done.
    platform::Locked<std::function<void(platform::Result<void>)>> stop_after_start;
    // Ready once the last start's steps are done and it has answered.
    platform::Locked<std::shared_future<void>> start_done;
    // The current recording's loopback source's lost sound, reported by the status and the stop
    // like `failure` (which comes first); none without a loopback source.
    platform::Locked<::app_lib::audio_capture::LostSoundRef> lost_sound;

    LocalRecordingState() = default;
    LocalRecordingState(const LocalRecordingState&) = delete;
    LocalRecordingState& operator=(const LocalRecordingState&) = delete;
    // Waits for a start on its way and for the finisher, then empties the parts in declared
    // order.
    ~LocalRecordingState();
};

}  // namespace app_lib::local_recording
