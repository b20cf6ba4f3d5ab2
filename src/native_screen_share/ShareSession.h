// A running native share: the sending end of its acknowledgement queue and its capture, whose
// handler is a ScreenShareCapture. Created by start_share_capture, consumed by
// stop_share_capture.
#pragma once

#include <cstdint>
#include <optional>

#include "atrium/Channel.h"
#include "local_recording/CaptureTarget.h"
#include "native_screen_share/ScreenShareCapture.h"
#include "platform/Result.h"
#include "platform/ScreenCapture.h"

namespace app_lib::native_screen_share {

struct ShareSession {
    AckSender ack_tx;
    platform::CaptureHandle capture;

    // Acknowledges one frame to the share's frame sender; a sender that has ended is no
    // concern. Any thread.
    void ack() const { (void)ack_tx.send(FrameAck{}); }
    // Whether the capture has ended by itself: its source went away or could not be read (the
    // page was sent the end message). Any thread.
    [[nodiscard]] bool ended() const { return capture.halt && capture.halt->load(); }
};

// Starts a capture of `target` (the primary monitor when absent) whose frames go to `channel`
// at `fps` (1 to 120, else 15). After a failure nothing runs and `channel` is released. Main
// thread; blocks for the capture's set-up.
[[nodiscard]] platform::Result<ShareSession> start_share_capture(
    const std::optional<local_recording::CaptureTargetSelection>& target, std::uint32_t fps,
    atrium::Channel channel);

// Stops the share's capture (which stops its frame sender, waiting up to 2 s for it), then
// releases the acknowledgement queue. Main thread; blocks until then.
[[nodiscard]] platform::Result<void> stop_share_capture(ShareSession session);

}  // namespace app_lib::native_screen_share
