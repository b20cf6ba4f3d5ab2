#include "native_screen_share/NativeScreenShare.h"

#include "atrium/Log.h"
#include "native_screen_share/ShareAudio.h"

namespace app_lib::native_screen_share {

NativeScreenShareState::~NativeScreenShareState() {
    session.with_locked([](auto& s) { s.reset(); });
    audio_stop.with_locked([](auto& f) { f.reset(); });
}

Result<void> start_native_screen_share(std::optional<CaptureTargetSelection> target,
                                       std::uint32_t fps, atrium::Channel channel,
                                       NativeScreenShareState& state) {
    // The lock is held through the capture's set-up, so two starts cannot both succeed.
    return state.session.with_locked([&](auto& slot) -> Result<void> {
        // A share whose source went away has told the page its end: it makes way (its capture
        // thread has ended; its sender has ended or ends within its stop's 2 s).
        if (slot && slot->ended()) {
            auto stopped = stop_share_capture(*std::exchange(slot, std::nullopt));
            atrium::log::info(kLogTarget,
                              "native screen share: закончившаяся демонстрация убрана перед новой" +
                                  (stopped ? std::string() : ": " + stopped.error().text));
        }
        if (slot) return platform::fail("демонстрация экрана уже захватывается нативно");
        auto session = start_share_capture(target, fps, std::move(channel));
        if (!session) return tl::unexpected(session.error());
        slot.emplace(std::move(*session));
        return {};
    });
}

Result<void> stop_native_screen_share(NativeScreenShareState& state) {
    // Taken out under the lock, stopped without it: acks never wait for the stop.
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

Result<void> start_native_screen_share_audio(atrium::Channel channel,
                                             NativeScreenShareState& state) {
    // Held through the start's 500 ms wait.
    return state.audio_stop.with_locked([&](auto& slot) -> Result<void> {
        if (slot) return platform::fail("захват звука демонстрации уже запущен");
        auto stop = start_share_audio_capture(std::move(channel));
        if (!stop) return tl::unexpected(stop.error());
        slot = std::move(*stop);
        return {};
    });
}

void stop_native_screen_share_audio(NativeScreenShareState& state) {
    state.audio_stop.with_locked([](auto& flag) {
        if (auto taken = std::exchange(flag, nullptr)) taken->exchange(true);
    });
}

}  // namespace app_lib::native_screen_share
