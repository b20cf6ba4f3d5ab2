#include "native_screen_share/NativeScreenShare.h"

#include "lib/NotAvailable.h"

namespace app_lib::native_screen_share {

NativeScreenShareState::~NativeScreenShareState() {
    session.with_locked([](auto& s) { s.reset(); });
    audio_stop.with_locked([](auto& f) { f.reset(); });
}

Result<void> stop_share_capture(ShareSession) {
    return platform::fail(not_available_text("stop_share_capture"));
}

Result<void> start_native_screen_share(std::optional<CaptureTargetSelection>, std::uint32_t,
                                       atrium::Channel, NativeScreenShareState&) {
    return platform::fail(not_available_text("start_native_screen_share"));
}

Result<void> stop_native_screen_share(NativeScreenShareState& state) {
    auto session =
        state.session.with_locked([](auto& s) { return std::exchange(s, std::nullopt); });
    if (!session) return {};
    return stop_share_capture(std::move(*session));
}

void ack_native_screen_share_frame(NativeScreenShareState& state) {
    state.session.with_locked([](const auto& s) {
        if (s) s->ack();
    });
}

Result<void> start_native_screen_share_audio(atrium::Channel, NativeScreenShareState&) {
    return platform::fail(not_available_text("start_native_screen_share_audio"));
}

void stop_native_screen_share_audio(NativeScreenShareState& state) {
    state.audio_stop.with_locked([](auto& flag) {
        if (auto taken = std::exchange(flag, nullptr)) taken->store(true);
    });
}

}  // namespace app_lib::native_screen_share
