// The share's sound against the fake loopback audio: the AudioChunkMessage, the start's
// refusals and failures, a page that goes away and failed reads.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "atrium/Log.h"
#include "native_screen_share/NativeScreenShare.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeLoopbackAudio.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using platform::fake::LoopbackPacing;
using platform::fake::LoopbackScript;
using platform::fake::LoopbackStep;
using testing_support::wait_until;
namespace fake = platform::fake;
namespace ns = app_lib::native_screen_share;

// Each fake packet carries this many stereo frames. A message is 8 timestamp bytes plus 480 frames
// of 4 bytes each (two 16-bit samples), so 8 + 1920 = 1928 bytes.
constexpr std::uint32_t kPacketFrames = 480;

// Reads the first eight bytes as a little-endian unsigned value. The loop starts at byte 7 and
// shifts left by 8 before OR-ing in each lower byte, so bytes {0x10, 0x27, 0, 0, 0, 0, 0, 0} give
// 10000. The message must hold at least eight bytes.
std::uint64_t timestamp_of(const std::vector<std::uint8_t>& message) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | message[static_cast<std::size_t>(i)];
    return value;
}

class ShareAudio : public ::testing::Test {
  protected:
    // With on-demand pacing the fake yields packets only when a test calls
    // deliver_loopback_packets, so each test decides exactly how many messages can appear.
    void SetUp() override {
        fake::reset_loopback_for_testing();
        LoopbackScript script;
        script.packet_frames = kPacketFrames;
        script.pacing = LoopbackPacing::OnDemand;
        fake::set_loopback_script(script);
    }
    // Stop comes first. A capture thread blocked on an on-demand packet only sees the stop once a
    // packet wakes it. The wait for zero live clients makes sure the next test never meets a
    // thread from this one.
    void TearDown() override {
        ns::stop_native_screen_share_audio(state_);
        fake::deliver_loopback_packets(1);  // wakes a thread waiting for a packet
        EXPECT_TRUE(wait_until([] { return fake::live_loopback_clients() == 0; }, 5s));
        fake::reset_loopback_for_testing();
    }

    // Each call uses channel id 5 on the same page and the same state_, so repeated calls exercise
    // the single audio slot.
    platform::Result<void> start() {
        return ns::start_native_screen_share_audio(atrium::Channel(5, page_), state_);
    }
    // True while state_.audio_stop holds a stop flag, read under its lock. A filled slot is what
    // makes another start refused.
    bool slot_filled() {
        return state_.audio_stop.with_locked([](const auto& flag) { return flag != nullptr; });
    }

    // Captures log records for the fixture's lifetime, so every test can search them with
    // matching().
    atrium::log::ScopedCapture log_;
    std::shared_ptr<fake::FakePage> page_ =
        std::make_shared<fake::FakePage>("doc", "atrium://localhost/");
    ns::NativeScreenShareState state_;
};

// Waiting for the count after each single delivery checks that one packet yields exactly one
// message, not two merged into one.
TEST_F(ShareAudio, EachPacketIsOneMessageOfATimestampThenItsPcm) {
    ASSERT_TRUE(start());
    fake::deliver_loopback_packets(1);
    ASSERT_EQ(page_->wait_for_messages(1, 5s), 1u);
    fake::deliver_loopback_packets(1);
    ASSERT_EQ(page_->wait_for_messages(2, 5s), 2u);

    const auto messages = page_->messages();
    for (std::size_t m = 0; m < 2; ++m) {
        const auto& bytes = messages[m].bytes;
        ASSERT_EQ(bytes.size(), 8u + kPacketFrames * 4);
        for (std::size_t i = 0; i < kPacketFrames; ++i) {
            // The fake plays a 440 Hz sine at 48000 Hz and half of full scale, continuous across
            // packets, so the sample index is m * 480 + i. For example, m = 1 and i = 0 gives
            // index 480 and phase 2π·440·480/48000 = 2π·4.4.
            const double phase =
                2 * std::numbers::pi * 440.0 * static_cast<double>(m * kPacketFrames + i) / 48000;
            const auto expected =
                static_cast<std::int16_t>(std::lround(0.5 * 32767 * std::sin(phase)));
            // Frames are interleaved left then right. Each sample is a little-endian 16-bit value,
            // rebuilt as low byte OR high byte shifted by 8.
            const std::uint8_t* frame = bytes.data() + 8 + i * 4;
            ASSERT_EQ(static_cast<std::int16_t>(frame[0] | frame[1] << 8), expected)
                << "left " << m << ":" << i;
            ASSERT_EQ(static_cast<std::int16_t>(frame[2] | frame[3] << 8), expected)
                << "right " << m << ":" << i;
        }
    }
    EXPECT_GT(timestamp_of(messages[0].bytes), 0u) << "microseconds from the stream's start";
    EXPECT_GE(timestamp_of(messages[1].bytes), timestamp_of(messages[0].bytes));
}

// A second start is refused with its exact text. A stop with an empty slot does nothing, and a
// start right after the stop is accepted even if the old thread has not ended yet.
TEST_F(ShareAudio, ASecondStartIsRefusedUntilTheStop) {
    ASSERT_TRUE(start());
    auto again = start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "захват звука демонстрации уже запущен");
    ns::stop_native_screen_share_audio(state_);
    EXPECT_FALSE(slot_filled());
    ns::stop_native_screen_share_audio(state_);  // nothing running: nothing happens
    EXPECT_TRUE(start()) << "a start right after a stop runs beside the ending thread";
}

// Each case makes the fake fail at one preparation step. The InitThread failure surfaces as its
// bare text, while every later step prefixes its own description to the fake's "no sink".
TEST_F(ShareAudio, APreparationFailureAnswersItsTextAndLeavesTheSlotEmpty) {
    struct Case {
        LoopbackStep step;
        std::string text;
    };
    for (const Case& c :
         {Case{LoopbackStep::InitThread, "apartment refused"},
          Case{LoopbackStep::GetDevice, "нет устройства вывода звука: no sink"},
          Case{LoopbackStep::Activate, "не удалось получить audio client: no sink"},
          Case{LoopbackStep::Initialize,
               "не удалось инициализировать loopback-захват звука демонстрации: no sink"},
          Case{LoopbackStep::CreateEvent, "не удалось создать event handle: no sink"},
          Case{LoopbackStep::GetCaptureService, "не удалось получить capture client: no sink"},
          Case{LoopbackStep::Start, "не удалось запустить захват звука демонстрации: no sink"}}) {
        LoopbackScript script;
        script.pacing = LoopbackPacing::OnDemand;
        script.failures[c.step] =
            c.step == LoopbackStep::InitThread ? "apartment refused" : "no sink";
        fake::set_loopback_script(script);
        // The start waits for the thread's preparation result, so the failure comes back as
        // start's error and the slot is never filled.
        auto started = start();
        ASSERT_FALSE(started) << c.text;
        EXPECT_EQ(started.error().text, c.text);
        EXPECT_FALSE(slot_filled()) << c.text;
        // The thread reports first and logs after.
        const std::string record = "native screen share audio thread stopped: " + c.text;
        ASSERT_TRUE(wait_until([&] { return !log_.sink().matching(record).empty(); }, 5s));
        const auto records = log_.sink().matching(record);
        ASSERT_EQ(records.size(), 1u) << c.text;
        EXPECT_EQ(records[0].level, atrium::log::Level::Error);
        EXPECT_EQ(records[0].target, ns::kLogTarget);
    }
    // After every failed preparation, no loopback client may be left alive.
    EXPECT_TRUE(wait_until([] { return fake::live_loopback_clients() == 0; }, 5s));
}

// The page is closed before the packet arrives, so the thread's first send finds the channel gone
// and ends on its own.
TEST_F(ShareAudio, APageThatGoesAwayEndsTheThreadAndTheSlotStaysUntilTheStop) {
    ASSERT_TRUE(start());
    page_->close_for_testing();
    fake::deliver_loopback_packets(1);
    ASSERT_TRUE(wait_until([] { return fake::live_loopback_clients() == 0; }, 5s));
    const auto records = log_.sink().matching("channel закрыт");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "native screen share audio: channel закрыт, останавливаем отправку");
    EXPECT_EQ(records[0].level, atrium::log::Level::Info);
    // A closed channel is logged at Info and never as a thread failure, so no "thread stopped"
    // record appears.
    EXPECT_TRUE(log_.sink().matching("thread stopped").empty()) << "a closed page is a normal end";
    // The thread has ended, yet the slot stays filled until an explicit stop, so a start is still
    // refused here.
    EXPECT_EQ(start().error().text, "захват звука демонстрации уже запущен");
    ns::stop_native_screen_share_audio(state_);
    EXPECT_TRUE(start());
}

TEST_F(ShareAudio, AFailedReadIsLoggedAndTheStreamGoesOn) {
    ASSERT_TRUE(start());
    // The script is swapped while the thread runs. The Read failure reaches the already started
    // capture, as the warning shows.
    LoopbackScript failing;
    failing.packet_frames = kPacketFrames;
    failing.pacing = LoopbackPacing::OnDemand;
    failing.failures[LoopbackStep::Read] = "device removed";
    fake::set_loopback_script(failing);
    fake::deliver_loopback_packets(1);
    ASSERT_TRUE(wait_until([&] { return !log_.sink().matching("read failed").empty(); }, 5s));
    EXPECT_EQ(log_.sink().matching("read failed")[0].text,
              "native screen share audio: read failed: device removed");
    EXPECT_EQ(log_.sink().matching("read failed")[0].level, atrium::log::Level::Warn);
    // Once the failure is removed, one full-size message arrives without a further delivery call,
    // so the stream goes on after a failed read.
    failing.failures.clear();
    fake::set_loopback_script(failing);
    EXPECT_EQ(page_->wait_for_messages(1, 5s), 1u);
    EXPECT_EQ(page_->messages()[0].bytes.size(), 8u + kPacketFrames * 4);
}

}  // namespace
