#include "local_recording/LocalRecording.h"

#include "lib/NotAvailable.h"

namespace app_lib::local_recording {

LocalRecordingState::~LocalRecordingState() {
    status.with_locked([](auto& s) { s = {}; });
    capture.with_locked([](auto& c) { c.reset(); });
    mic_pipe.with_locked([](auto& p) { p.reset(); });
    mic_sender.with_locked([](auto& s) { s.reset(); });
    audio_capture.with_locked([](auto& a) { a.reset(); });
    video_started.with_locked([](auto& v) { v.reset(); });
}

Result<void> start_local_recording(const atrium::AppHandle&, RecordingQuality,
                                   std::optional<std::string>,
                                   std::optional<CaptureTargetSelection>, bool, bool,
                                   LocalRecordingState&) {
    return platform::fail(not_available_text("start_local_recording"));
}

Result<void> stop_local_recording(LocalRecordingState& state) {
    using State = LocalRecordingStatus::State;
    auto capture =
        state.capture.with_locked([](auto& c) { return std::exchange(c, std::nullopt); });
    state.status.with_locked([](LocalRecordingStatus& s) {
        if (s.state == State::Recording) s.state = State::Finalizing;
    });
    state.mic_pipe.with_locked([](auto& p) { p.reset(); });
    state.mic_sender.with_locked([](auto& s) { s.reset(); });
    state.audio_capture.with_locked([](auto& a) { a.reset(); });
    state.video_started.with_locked([](auto& v) { v.reset(); });
    Result<void> stopped;
    if (capture) stopped = stop_recording_capture(std::move(*capture));
    state.status.with_locked([](LocalRecordingStatus& s) { s = {}; });
    return stopped;
}

LocalRecordingStatus local_recording_status(LocalRecordingState& state) {
    return state.status.with_locked([](const LocalRecordingStatus& s) { return s; });
}

Result<void> open_local_recording_dir(const atrium::AppHandle&, std::optional<std::string>) {
    return platform::fail(not_available_text("open_local_recording_dir"));
}

void push_mic_audio_chunk(std::vector<std::uint8_t> chunk, LocalRecordingState& state) {
    auto gate = state.video_started.with_locked([](const auto& v) { return v; });
    if (!gate || !gate->load()) return;
    state.mic_sender.with_locked([&](const auto& sender) {
        if (sender) sender->send(std::move(chunk));
    });
}

}  // namespace app_lib::local_recording
