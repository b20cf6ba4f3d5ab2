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

// Starts sharing `target` (the primary monitor when absent) on `channel` at `fps` (1 to 120,
// else 15), one frame per acknowledgement. Refused while another share runs; one whose source
// went away (its page was sent the end message) is stopped first. Blocks for the capture's
// set-up.
[[nodiscard]] Result<void> start_native_screen_share(std::optional<CaptureTargetSelection> target,
                                                     std::uint32_t fps, atrium::Channel channel,
                                                     NativeScreenShareState& state);
// Ends the running share, if any, waiting for its capture thread and up to 2 s for its frame
// sender; its audio keeps running.
[[nodiscard]] Result<void> stop_native_screen_share(NativeScreenShareState& state);
// Acknowledges one frame of the running share; nothing without one.
void ack_native_screen_share_frame(NativeScreenShareState& state);
// Starts the share's loopback audio on `channel`; refused while started and not yet stopped.
// Blocks for 500 ms.
[[nodiscard]] Result<void> start_native_screen_share_audio(atrium::Channel channel,
                                                           NativeScreenShareState& state);
// Tells the running share audio to stop, without waiting; nothing without one.
void stop_native_screen_share_audio(NativeScreenShareState& state);

}  // namespace app_lib::native_screen_share
