// The native screen share operations that the commands run. Main thread.
#pragma once

#include <cstdint>
#include <optional>

#include "atrium/Channel.h"
#include "local_recording/CaptureTarget.h"
#include "native_screen_share/NativeScreenShareState.h"

namespace app_lib::native_screen_share {

using local_recording::CaptureTargetSelection;
using platform::Result;

// Starts sharing `target` (the monitor at (0, 0) when absent) on `channel`, one frame per
// acknowledgement. Not in this build: answers the not-available text.
[[nodiscard]] Result<void> start_native_screen_share(std::optional<CaptureTargetSelection> target,
                                                     std::uint32_t fps, atrium::Channel channel,
                                                     NativeScreenShareState& state);
// Ends the running share, if any; its audio keeps running.
[[nodiscard]] Result<void> stop_native_screen_share(NativeScreenShareState& state);
// Acknowledges one frame of the running share; nothing without one.
void ack_native_screen_share_frame(NativeScreenShareState& state);
// Starts the share's loopback audio on `channel`. Not in this build: answers the
// not-available text.
[[nodiscard]] Result<void> start_native_screen_share_audio(atrium::Channel channel,
                                                           NativeScreenShareState& state);
// Tells the running share audio to stop, without waiting; nothing without one.
void stop_native_screen_share_audio(NativeScreenShareState& state);

}  // namespace app_lib::native_screen_share
