// The local-recording commands: where recordings go, their start and stop, the status, the
// microphone's chunks and opening the recordings folder.
//
// Threads: the commands are called on the main thread, one at a time, and none of them waits
// for long there. A start claims the status (Starting) at once and runs its steps, the loopback
// start's wait (0.5 s or 1.5 s) among them, on a thread of the runtime's blocking pool, which
// answers it; a stop returns at once and finishes the file on a thread of its own, which answers
// it (see stop_local_recording).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atrium/App.h"
#include "local_recording/CaptureTarget.h"
#include "local_recording/CaptureTargets.h"
#include "local_recording/LocalRecordingState.h"
#include "local_recording/RecordingTypes.h"
#include "platform/PrivateFiles.h"

namespace app_lib::local_recording {

using platform::Result;

inline constexpr const char* kLogTarget = "app_lib::local_recording";

// The recordings folder: `folder_text` when it holds more than white space (refused unless it
// is an absolute path), else the user's Documents folder joined with "Tavrix/Recordings".
// Creates nothing.
[[nodiscard]] Result<std::string> recordings_dir(const std::optional<std::string>& folder_text);
// "tavrix-recording-{seconds}.mp4" for whole seconds since 1970 (0 before); copy 2 and later
// "tavrix-recording-{seconds}-{copy}.mp4".
[[nodiscard]] std::string recording_file_name(std::chrono::system_clock::time_point now,
                                              int copy = 1);
// How many names a recording tries before its start fails.
inline constexpr int kRecordingNameAttempts = 100;
// Creates the recording's file in `folder` under the first free name of recording_file_name:
// exclusively, for the user alone, never through a link and never over an existing file.
[[nodiscard]] Result<std::shared_ptr<platform::NewFile>> create_recording_file(
    const platform::Folder& folder, std::chrono::system_clock::time_point now);

// The answer of a start: called once, on a thread of the runtime's blocking pool.
using StartAnswer = std::function<void(Result<void>)>;

// Starts a recording of `target` (the primary monitor when absent) into a new file of the
// recordings folder, with the microphone's pipe and the system's or the window process's
// sound as asked. Returns at once: a start while another starts, records or finalizes is
// answered at once with its refusal; otherwise the status is Starting until `answer` gets the
// start's result from the blocking pool.
void start_local_recording(const atrium::AppHandle& app, RecordingQuality quality,
                           std::optional<std::string> recording_dir,
                           std::optional<CaptureTargetSelection> target, bool record_mic,
                           bool record_system_audio, LocalRecordingState& state,
                           StartAnswer answer);

// How a stop is answered: on the stop's finisher thread, or at once on the caller's.
using StopAnswer = std::function<void(Result<void>)>;

// Ends the running recording without waiting for its file: the status becomes Finalizing and
// the audio closes at once; a thread of its own ("rec-finish") then stops the capture, finishes
// the file (within the bounds of FinalizeLimits), sets Idle and answers: success, or why the
// file could not be written. A stop while another finishes, or with no recording, closes what
// is open and answers success at once; a stop while Starting is run by the start once it has
// answered (a second one then answers success at once).
void stop_local_recording(LocalRecordingState& state, StopAnswer answer);

// How long the client's end waits for a file being finished: the finish's own bounds (the owed
// frames, then the encoder's exit) and the capture's stop.
inline constexpr std::chrono::seconds kFinishWaitAtExit{35};

// How long the client's end waits for a start on its way (its steps and the loopback's wait).
inline constexpr std::chrono::seconds kStartWaitAtExit{5};

// The stop at the client's exit: a start on its way is waited for (up to kStartWaitAtExit), a
// running recording is stopped as by stop_local_recording, and
// the file being finished (by this stop or by an earlier one) is waited for up to
// kFinishWaitAtExit, so that it gets its index before the process ends. Blocks.
void stop_local_recording_at_exit(LocalRecordingState& state);

// A copy of the status.
[[nodiscard]] LocalRecordingStatus local_recording_status(LocalRecordingState& state);

// Creates the recordings folder if needed (as a start does: see platform::Folder) and hands it to
// the desktop's default handler.
[[nodiscard]] Result<void> open_local_recording_dir(const atrium::AppHandle& app,
                                                    std::optional<std::string> recording_dir);

// Queues the chunk for the microphone pipe, stamped with the time it arrived and, when the page
// gave it, the page's own time of its first sample in milliseconds, while a recording with the
// microphone runs (from its start on, before the first frame too); otherwise drops it. Cannot
// fail.
void push_mic_audio_chunk(std::vector<std::uint8_t> chunk, std::optional<double> page_time_ms,
                          LocalRecordingState& state);

}  // namespace app_lib::local_recording
