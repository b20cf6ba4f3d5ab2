// The managed feature states and the operations that only touch them.
#include <gtest/gtest.h>

#include "local_recording/LocalRecording.h"
#include "native_screen_share/NativeScreenShare.h"

namespace {

using app_lib::local_recording::LocalRecordingState;
using app_lib::local_recording::LocalRecordingStatus;
using app_lib::native_screen_share::NativeScreenShareState;
using State = LocalRecordingStatus::State;

// A chunk sender whose receiver is gone: every send is dropped.
app_lib::audio_capture::ChunkSender detached_sender() {
    return app_lib::audio_capture::ChunkSender(
        platform::mpsc::channel<app_lib::audio_capture::TimedChunk>().first);
}

// A default-constructed state must report the default status and hold no capture, no mic sender
// and no video gate. These are the parts that stop_local_recording and push_mic_audio_chunk look
// at.
TEST(LocalRecordingState, StartsIdleWithEveryPartEmpty) {
    LocalRecordingState state;
    EXPECT_EQ(app_lib::local_recording::local_recording_status(state), LocalRecordingStatus{});
    EXPECT_FALSE(state.capture.with_locked([](const auto& c) { return c.has_value(); }));
    EXPECT_FALSE(state.mic_sender.with_locked([](const auto& s) { return s.has_value(); }));
    EXPECT_FALSE(state.video_started.with_locked([](const auto& v) { return v != nullptr; }));
}

TEST(LocalRecordingState, StopWithNothingRunningEmptiesThePartsAndSetsIdle) {
    LocalRecordingState state;
    auto gate = std::make_shared<std::atomic<bool>>(true);
    // The state is set to Recording with a path, a gate and a sender, but capture stays empty.
    // Stop therefore finds parts to clear and no encoder to finish.
    state.status.with_locked([](auto& s) { s = {State::Recording, "/r/tavrix-recording-1.mp4"}; });
    state.video_started.with_locked([&](auto& v) { v = gate; });
    state.mic_sender.with_locked([](auto& s) { s.emplace(detached_sender()); });
    std::optional<app_lib::local_recording::Result<void>> stopped;
    // The callback's Result<void> is stored in an optional, so the test can tell whether the
    // answer came before stop_local_recording returned.
    app_lib::local_recording::stop_local_recording(state, [&](auto answer) { stopped = answer; });
    ASSERT_TRUE(stopped) << "nothing to finish: answered at once";
    EXPECT_TRUE(*stopped);
    EXPECT_EQ(app_lib::local_recording::local_recording_status(state), LocalRecordingStatus{});
    EXPECT_FALSE(state.mic_sender.with_locked([](const auto& s) { return s.has_value(); }));
    EXPECT_FALSE(state.video_started.with_locked([](const auto& v) { return v != nullptr; }));
    // The test still holds its own shared_ptr to the gate, so the value is still readable after
    // the state drops its pointer. It stays true: stop empties the slot and stores nothing into
    // the atomic.
    EXPECT_TRUE(gate->load()) << "releasing the gate does not change its value";
}

// Chunks are pushed first with neither gate nor sender, then with a gate whose value is still
// false. Neither push may consume the sender.
TEST(LocalRecordingState, MicChunksWithoutARunningEncoderAreDropped) {
    LocalRecordingState state;
    app_lib::local_recording::push_mic_audio_chunk({1, 2}, std::nullopt,
                                                   state);  // no gate, no sender
    // A gate that exists but holds false, together with a live sender, isolates the case where
    // only the gate's value holds a chunk back.
    state.video_started.with_locked(
        [](auto& v) { v = std::make_shared<std::atomic<bool>>(false); });
    state.mic_sender.with_locked([](auto& s) { s.emplace(detached_sender()); });
    app_lib::local_recording::push_mic_audio_chunk({1, 2}, std::nullopt,
                                                   state);  // gate not yet set
    // The dropped push leaves the sender in its slot.
    EXPECT_TRUE(state.mic_sender.with_locked([](const auto& s) { return s.has_value(); }));
}

// Stopping only the audio stores true through the shared flag and empties the audio_stop slot. The
// session slot must be left untouched.
TEST(NativeScreenShareState, StopAudioSetsTheFlagAndLeavesTheShare) {
    NativeScreenShareState state;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    state.audio_stop.with_locked([&](auto& f) { f = flag; });
    // A session without a capture behind it: enough to see that it is left alone.
    auto [ack_tx, ack_rx] = platform::mpsc::channel<app_lib::native_screen_share::FrameAck>();
    // The session gets the sender half of an ack channel and a default CaptureHandle. ack_rx lives
    // until the test ends, so that sender keeps a receiver.
    state.session.with_locked(
        [&](auto& s) { s.emplace(std::move(ack_tx), platform::CaptureHandle{}); });
    app_lib::native_screen_share::stop_native_screen_share_audio(state);
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(state.audio_stop.with_locked([](const auto& f) { return f != nullptr; }));
    EXPECT_TRUE(state.session.with_locked([](const auto& s) { return s.has_value(); }));
    app_lib::native_screen_share::stop_native_screen_share_audio(
        state);  // nothing running: nothing happens
}

// A full stop with no session reports success, and an ack with no session does nothing visible.
// Neither touches audio_stop: the flag stays false and the slot stays filled.
TEST(NativeScreenShareState, StopAndAckWithNothingRunningSucceed) {
    NativeScreenShareState state;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    state.audio_stop.with_locked([&](auto& f) { f = flag; });
    EXPECT_TRUE(app_lib::native_screen_share::stop_native_screen_share(state));
    app_lib::native_screen_share::ack_native_screen_share_frame(state);
    EXPECT_FALSE(flag->load()) << "stopping the share leaves its audio running";
    EXPECT_TRUE(state.audio_stop.with_locked([](const auto& f) { return f != nullptr; }));
}

}  // namespace
