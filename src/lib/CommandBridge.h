// The command bridge: the dispatcher of the client's 32 own commands and their adapters. Each
// adapter reads its command's arguments in order (the first that cannot be read answers the
// call with its error and nothing runs), looks up the managed state, runs the operation and
// answers with its JSON value or its error text.
//
// Threads: invoke_handler and every adapter run on the main thread, one call at a time; the
// adapters of list_capture_targets and start_local_recording hand the call to a task on the
// asynchronous runtime's blocking pool, which answers it from there; stop_local_recording is
// answered by the thread that finishes the recording's file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/App.h"
#include "atrium/Channel.h"
#include "local_recording/CaptureTarget.h"
#include "local_recording/LocalRecording.h"
#include "local_recording/LocalRecordingState.h"
#include "local_recording/RecordingTypes.h"
#include "native_screen_share/NativeScreenShareState.h"
#include "remote_control/RemoteControlState.h"

namespace app_lib {

using atrium::AppHandle;
using local_recording::CaptureTarget;
using local_recording::CaptureTargetSelection;
using local_recording::LocalRecordingState;
using local_recording::LocalRecordingStatus;
using local_recording::RecordingQuality;
using native_screen_share::NativeScreenShareState;
using platform::Result;
using remote_control::InputInjector;
using remote_control::RateLimiter;
using remote_control::RemoteControlState;

// The operations the commands run, each with the arguments of its command's row in order.
// default_operations() holds the feature modules' own; tests put recorders in their place.
struct CommandOperations {
    template <typename F>
    using Op = std::function<F>;

    // Local recording and capture targets.
    Op<void(const AppHandle&, RecordingQuality, std::optional<std::string>,
            std::optional<CaptureTargetSelection>, bool, bool, LocalRecordingState&,
            local_recording::StartAnswer)>
        start_local_recording;  // answers later, from a thread of the runtime's blocking pool
    // Answers through its callback, later, from the thread that finishes the file.
    Op<void(LocalRecordingState&, local_recording::StopAnswer)> stop_local_recording;
    Op<LocalRecordingStatus(LocalRecordingState&)> local_recording_status;
    Op<Result<void>(const AppHandle&, std::optional<std::string>)> open_local_recording_dir;
    Op<void(std::vector<std::uint8_t>, std::optional<double>, LocalRecordingState&)>
        push_mic_audio_chunk;
    Op<Result<std::vector<CaptureTarget>>(const AppHandle&)>
        list_capture_targets;  // blocks; on a thread of the runtime's blocking pool
    // Native screen share.
    Op<Result<void>(std::optional<CaptureTargetSelection>, std::uint32_t, atrium::Channel,
                    NativeScreenShareState&)>
        start_native_screen_share;
    Op<Result<void>(NativeScreenShareState&)> stop_native_screen_share;
    Op<void(NativeScreenShareState&)> ack_native_screen_share_frame;
    Op<Result<void>(atrium::Channel, NativeScreenShareState&)> start_native_screen_share_audio;
    Op<void(NativeScreenShareState&)> stop_native_screen_share_audio;
    // Capture test.
    Op<Result<std::vector<std::string>>(std::optional<std::string>, std::string, std::uint32_t)>
        capture_spike_grab_frames;
    // Screen annotation.
    Op<Result<void>(const AppHandle&, std::optional<std::uint64_t>)> open_annotation_overlay;
    Op<Result<void>(const AppHandle&, std::optional<std::uint64_t>)> prewarm_annotation_overlay;
    Op<Result<void>(const AppHandle&)> close_annotation_overlay;
    Op<Result<void>(const AppHandle&, bool, bool)> set_annotation_interactive;
    Op<Result<bool>(const AppHandle&)> is_annotation_canvas_visible;
    Op<Result<bool>(const AppHandle&)> is_annotation_toolbar_visible;
    // Remote control (admit_remote_input and release_all serve the bridge's own bodies).
    Op<Result<InputInjector*>(RemoteControlState&, RateLimiter&)> admit_remote_input;
    Op<Result<void>(RemoteControlState&)> remote_control_release_all;
    Op<Result<void>(const AppHandle&, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t)>
        remote_control_show_frame;
    Op<void(const AppHandle&)> remote_control_hide_frame;
    Op<void(const AppHandle&, bool)> remote_control_set_tray_active;
    Op<Result<void>(std::int32_t, std::int32_t, RemoteControlState&)>
        remote_control_inject_mouse_move;
    Op<Result<void>(std::string, bool, std::int32_t, std::int32_t, RemoteControlState&)>
        remote_control_inject_mouse_button;
    Op<Result<void>(std::string, bool, std::optional<std::string>, std::optional<std::uint8_t>,
                    std::optional<std::string>, RemoteControlState&)>
        remote_control_inject_key;
    // Video overlay test window.
    Op<Result<void>()> start_overlay_spike;
    Op<void()> stop_overlay_spike;
    Op<Result<void>(std::int32_t, std::int32_t, std::int32_t, std::int32_t)> update_overlay_rect;
};

[[nodiscard]] const CommandOperations& default_operations();

// The dispatcher that start-up installs: runs the adapter of a call whose name is exactly one
// of the 32 and answers true; answers false for any other name, leaving the call unanswered.
bool invoke_handler(AppHandle& app, atrium::Invoke& call);
// The same with the given operations.
bool dispatch_command(AppHandle& app, atrium::Invoke& call, const CommandOperations& ops);

// The 32 command names, in the order of the command table.
[[nodiscard]] const std::vector<std::string_view>& command_names();

}  // namespace app_lib
