#include "native_screen_share/ShareSession.h"

#include "local_recording/CaptureSession.h"

namespace app_lib::native_screen_share {

platform::Result<ShareSession> start_share_capture(
    const std::optional<local_recording::CaptureTargetSelection>& target, std::uint32_t fps,
    atrium::Channel channel) {
    auto [ack_tx, ack_rx] = platform::mpsc::channel<FrameAck>();
    // The factory owns the receiver and the channel; a failed start releases both with it.
    auto capture = local_recording::start_share_capture(
        target, platform::handler_kind<ScreenShareCapture>(std::move(ack_rx), std::move(channel),
                                                           share_fps(fps)));
    if (!capture) return tl::unexpected(capture.error());
    return ShareSession{std::move(ack_tx), std::move(*capture)};
}

platform::Result<void> stop_share_capture(ShareSession session) {
    // Destroys the handler, which stops its sender; the ack queue goes with `session` after.
    return local_recording::stop_share_capture(std::move(session.capture));
}

}  // namespace app_lib::native_screen_share
