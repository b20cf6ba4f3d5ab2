// The local-recording commands: where recordings go, their start and stop, the status, the
// microphone's chunks and opening the recordings folder.
//
// Threads: the commands are called on the main thread, one at a time. A start runs on a thread
// of the runtime's blocking pool and answers from there: it holds the status lock throughout,
// including the loopback start's wait (0.5 s or 1.5 s), so that a command that needs the status
// meanwhile (a second start, which is then refused, or a stop, which then stops what the start
// began) waits for it, while the main loop goes on. A stop blocks until the file is finished (up
// to 5 s for the ticker and 15 s for the encoder).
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
// sound as asked. Returns at once; `answer` gets the start's result once it is done.
void start_local_recording(const atrium::AppHandle& app, RecordingQuality quality,
                           std::optional<std::string> recording_dir,
                           std::optional<CaptureTargetSelection> target, bool record_mic,
                           bool record_system_audio, LocalRecordingState& state,
                           StartAnswer answer);

// Ends the running recording: Finalizing, audio closed, capture stopped and the file
// finished, then Idle. With no recording it closes what is open and answers success.
[[nodiscard]] Result<void> stop_local_recording(LocalRecordingState& state);

// The stop at the client's exit: a running recording is stopped as by stop_local_recording,
// so that its file gets its index before the process ends. Nothing when idle.
void stop_local_recording_at_exit(LocalRecordingState& state);

// A copy of the status.
[[nodiscard]] LocalRecordingStatus local_recording_status(LocalRecordingState& state);

// Creates the recordings folder if needed (as a start does: see platform::Folder) and hands it to
// the desktop's default handler.
[[nodiscard]] Result<void> open_local_recording_dir(const atrium::AppHandle& app,
                                                    std::optional<std::string> recording_dir);

// Queues the chunk for the microphone pipe, stamped with the time it arrived, while a recording
// with the microphone runs (from its start on, before the first frame too); otherwise drops it.
// Cannot fail.
void push_mic_audio_chunk(std::vector<std::uint8_t> chunk, LocalRecordingState& state);

}  // namespace app_lib::local_recording
