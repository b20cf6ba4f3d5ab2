// The local-recording operations that the commands run, and the capture target list.
//
// Threads: every operation runs on the main thread except list_capture_targets, which runs on
// a thread of the asynchronous runtime's blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atrium/App.h"
#include "local_recording/CaptureTarget.h"
#include "local_recording/CaptureTargets.h"
#include "local_recording/LocalRecordingState.h"
#include "local_recording/RecordingTypes.h"

namespace app_lib::local_recording {

using platform::Result;

// Starts a recording of `target` into a new file of `recording_dir` (the default folder when
// absent or blank). Not in this build: answers the not-available text.
[[nodiscard]] Result<void> start_local_recording(const atrium::AppHandle& app,
                                                 RecordingQuality quality,
                                                 std::optional<std::string> recording_dir,
                                                 std::optional<CaptureTargetSelection> target,
                                                 bool record_mic, bool record_system_audio,
                                                 LocalRecordingState& state);

// Ends the running recording: Finalizing, audio parts emptied, capture stopped, then Idle.
// With no recording it empties the parts and answers success.
[[nodiscard]] Result<void> stop_local_recording(LocalRecordingState& state);

// A copy of the status.
[[nodiscard]] LocalRecordingStatus local_recording_status(LocalRecordingState& state);

// Opens the recordings folder. Not in this build: answers the not-available text.
[[nodiscard]] Result<void> open_local_recording_dir(const atrium::AppHandle& app,
                                                    std::optional<std::string> recording_dir);

// Queues the chunk for the microphone pipe once the recording's video has started and a
// microphone sender exists; otherwise drops it. Cannot fail.
void push_mic_audio_chunk(std::vector<std::uint8_t> chunk, LocalRecordingState& state);

}  // namespace app_lib::local_recording
