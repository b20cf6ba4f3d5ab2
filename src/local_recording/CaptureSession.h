// The start and stop of the long-running captures (recording and native share): resolving the
// page's target to a window or monitor, starting the capture with the feature's handler kind,
// and stopping it (halt, quit message, join, handler release) with the feature's texts.
//
// Threads: the starts and stops are called on the main thread by the feature's commands. A start
// blocks for the capture thread's set-up; a stop blocks until the capture thread has ended and
// the handler reference was released (destroying the handler when it was the last).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "local_recording/CaptureTarget.h"
#include "platform/ScreenCapture.h"

namespace app_lib::local_recording {

// Which capture a start or stop serves; it picks the texts the page sees.
enum class CaptureUse { Recording, Share };

// Every capture of the client is started with the defaults: the system's choices, BGRA8 frames;
// a recording's asks for no more frames than its encoder takes (30 a second), since frames
// between two of its ticks would be replaced unwritten.
inline const platform::CaptureSettings kCaptureSettings{};
inline const platform::CaptureSettings kRecordingCaptureSettings{std::nullopt,
                                                                 std::chrono::microseconds(33'333)};

// The first window of `windows` owned by `pid` whose title equals `title` byte for byte;
// windows whose process or title cannot be read are passed over.
[[nodiscard]] std::optional<platform::WindowHandle> find_window_by_pid_and_title(
    std::span<const platform::WindowHandle> windows, std::uint32_t pid, std::string_view title);

// The source a selection names; without one, the primary monitor. Any thread; blocks for a
// few round trips to the display.
[[nodiscard]] platform::Result<platform::CaptureSource> resolve_capture_target(
    const std::optional<CaptureTargetSelection>& target, CaptureUse use);

// Resolves `target` and starts a capture with the handler `create` builds. After a failure no
// capture thread runs and the handler's construction values are released.
[[nodiscard]] platform::Result<platform::CaptureHandle> start_recording_capture(
    const std::optional<CaptureTargetSelection>& target, platform::HandlerFactory create);
[[nodiscard]] platform::Result<platform::CaptureHandle> start_share_capture(
    const std::optional<CaptureTargetSelection>& target, platform::HandlerFactory create);

// Stops a capture and releases the handle's handler reference, failed or not.
[[nodiscard]] platform::Result<void> stop_recording_capture(platform::CaptureHandle handle);
[[nodiscard]] platform::Result<void> stop_share_capture(platform::CaptureHandle handle);
// The same stop answering the capture library's own description of a failure.
[[nodiscard]] platform::Result<void> stop_capture(platform::CaptureHandle handle);

}  // namespace app_lib::local_recording
