// The native share against the fake desktop and a test page: the FrameMessage, pacing by the
// frame interval, the acknowledgement protocol, stops, and starts that fail.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "atrium/Log.h"
#include "native_screen_share/NativeScreenShare.h"
#include "platform/fake/FakeCapture.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using app_lib::local_recording::CaptureTargetSelection;
using app_lib::local_recording::MonitorSelection;
using app_lib::local_recording::WindowSelection;
using Clock = std::chrono::steady_clock;
using testing_support::wait_until;
namespace fake = platform::fake;
namespace ns = app_lib::native_screen_share;

// The log target that the warnings in these tests must carry.
constexpr const char* kTarget = "app_lib::native_screen_share::windows_backend";
// The whole text of the warning logged when no ack arrives within a second. It is compared with
// the log record exactly.
constexpr const char* kNoAckText =
    "native screen share: не получили ack на кадр за 1s — фронтенд мог зависнуть, продолжаем без "
    "ожидания";
// The whole text of the warning logged when the sender thread outlives the two-second wait in
// stop.
constexpr const char* kSlowSenderText =
    "native screen share: поток отправки кадров не завершился за 2с после stop()";

// A page that records each message with the time it arrived; its sends can be held (a send
// then blocks until released) and it can go away.
class TestPage final : public platform::PageConnection {
  public:
    // One message as the page received it. Its arrival time lets tests measure the gaps between
    // messages.
    struct Received {
        std::vector<std::uint8_t> bytes;
        Clock::time_point at;
        // Reads four bytes at at_byte as a little-endian 32-bit value, and the caller must make
        // sure those four bytes exist. The top byte is widened to uint32_t before the 24-bit
        // shift, so a value of 0x80 or more is not shifted as an int.
        [[nodiscard]] std::uint32_t u32(std::size_t at_byte) const {
            return bytes[at_byte] | bytes[at_byte + 1] << 8 | bytes[at_byte + 2] << 16 |
                   std::uint32_t{bytes[at_byte + 3]} << 24;
        }
        // Width and height are the first two little-endian fields of every message, at byte
        // offsets 0 and 4.
        [[nodiscard]] std::uint32_t width() const { return u32(0); }
        [[nodiscard]] std::uint32_t height() const { return u32(4); }
    };

    const std::string& document() const override { return document_; }
    // The URL is the same string as the document.
    const std::string& url() const override { return document_; }
    bool is_open() const override {
        std::lock_guard guard(mutex_);
        return open_;
    }
    // Each call counts itself in sending_ while a hold keeps it waiting. A page closed during that
    // wait makes the send fail. Only successful sends are recorded, and the notify then wakes any
    // wait_for.
    platform::Result<void> send_binary(std::uint32_t, std::span<const std::uint8_t> data) override {
        std::unique_lock lock(mutex_);
        ++sending_;
        changed_.wait(lock, [&] { return !held_; });
        --sending_;
        if (!open_) return platform::fail("the page is gone");
        received_.push_back({{data.begin(), data.end()}, Clock::now()});
        changed_.notify_all();
        return {};
    }
    platform::Result<void> send_text(std::string_view) override { return {}; }

    void close() {
        set([&] { open_ = false; });
    }
    void hold(bool on) {
        set([&] { held_ = on; });
    }
    // Waits until `count` messages arrived or `limit` passed; answers how many arrived.
    std::size_t wait_for(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        // Returns when at least count messages are stored or the limit passes. The answer can be
        // larger than count.
        changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
        return received_.size();
    }
    // Sends blocked by hold().
    std::size_t held_sends() const {
        std::lock_guard guard(mutex_);
        return sending_;
    }
    // Returns a copy, so tests can read the messages without holding the lock.
    std::vector<Received> received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }

  private:
    // Applies the change under the lock, then notifies after releasing it. This wakes both sends
    // parked by a hold and callers of wait_for.
    template <typename F>
    void set(F change) {
        {
            std::lock_guard guard(mutex_);
            change();
        }
        changed_.notify_all();
    }

    const std::string document_ = "test-page";
    // sending_ is also read and written only under this mutex.
    mutable std::mutex mutex_;  // guards open_, held_ and received_
    mutable std::condition_variable changed_;
    bool open_ = true;
    bool held_ = false;
    std::size_t sending_ = 0;
    std::vector<Received> received_;
};

// Hands frames to a source every millisecond until destroyed.
class FramePump {
  public:
    // The thread pushes one frame into the source each millisecond until a stop is requested. The
    // jthread destructor requests that stop and joins, so the pump ends when it goes out of scope.
    explicit FramePump(platform::CaptureSource source)
        : thread_([this, source](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  fake::push_frames(source, 1);
                  std::this_thread::sleep_for(1ms);
              }
          }) {}

  private:
    std::jthread thread_;
};

class NativeShare : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset_capture_desktop(); }
    // Stop runs here even when the test already stopped, so a stop with nothing running must still
    // succeed. Waiting for captures to end before the reset keeps one test's capture from reaching
    // into the next.
    void TearDown() override {
        EXPECT_TRUE(ns::stop_native_screen_share(state_));
        EXPECT_TRUE(fake::wait_for_no_running_captures(5s));
        fake::reset_capture_desktop();
    }

    // Every start in a test sends through the same page_. page_.use_count() dropping to 1
    // therefore shows that the share has let go of the channel.
    platform::Result<void> start(std::optional<CaptureTargetSelection> target, std::uint32_t fps) {
        return ns::start_native_screen_share(std::move(target), fps, atrium::Channel(3, page_),
                                             state_);
    }
    // Returns the log records captured for this test that contain `part` in the way the sink's
    // matching defines.
    std::vector<atrium::log::Record> records(std::string_view part) {
        return log_.sink().matching(part);
    }

    atrium::log::ScopedCapture log_;
    std::shared_ptr<TestPage> page_ = std::make_shared<TestPage>();
    ns::NativeScreenShareState state_;
};

// Rates from 1 to 120 are kept and anything else becomes 15. The interval is one second divided by
// the rate, rounded to the nearest nanosecond: 1s/15 is 66,666,666.67ns and becomes 66,666,667;
// 1s/30 is 33,333,333.33ns and becomes 33,333,333.
TEST(ShareFps, OutOfRangeRatesBecomeFifteenAndIntervalsRoundToTheNanosecond) {
    struct Case {
        std::uint32_t requested, used;
        std::chrono::nanoseconds interval;
    };
    for (const Case& c :
         {Case{0, 15, 66'666'667ns}, Case{1, 1, 1s}, Case{15, 15, 66'666'667ns},
          Case{30, 30, 33'333'333ns}, Case{60, 60, 16'666'667ns}, Case{120, 120, 8'333'333ns},
          Case{121, 15, 66'666'667ns}, Case{UINT32_MAX, 15, 66'666'667ns}}) {
        EXPECT_EQ(ns::share_fps(c.requested), c.used) << c.requested;
        EXPECT_EQ(ns::frame_interval(ns::share_fps(c.requested)), c.interval) << c.requested;
    }
}

// The size is an 8-byte width and height, an 8-byte timestamp, and 2 pixels of 4 bytes each: 8 + 8
// + 8 = 24.
TEST_F(NativeShare, ATwoByOneFrameIsA24ByteMessage) {
    fake::add_window({.pid = 7, .title = "Tiny", .width = 2, .height = 1});
    ASSERT_TRUE(start(WindowSelection{7, "Tiny"}, 30));
    ASSERT_EQ(page_->wait_for(1, 5s), 1u);
    const auto bytes = page_->received()[0].bytes;
    ASSERT_EQ(bytes.size(), 24u);
    // Width 2 and height 1, each a little-endian 32-bit value.
    EXPECT_EQ(std::vector(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{2, 0, 0, 0, 1, 0, 0, 0}));
    std::uint64_t timestamp = 0;
    // Bytes 8 to 15 are folded from the highest byte down, which reads them as a little-endian
    // 64-bit value.
    for (int i = 7; i >= 0; --i) timestamp = timestamp << 8 | bytes[8 + i];
    EXPECT_LT(timestamp, 5'000'000u) << "microseconds since the share's capture began";
    // Frame 0 of the fake: blue = frame number, green = x, red = y, alpha 0xFF.
    EXPECT_EQ(std::vector(bytes.begin() + 16, bytes.end()),
              (std::vector<std::uint8_t>{0, 0, 0, 0xFF, 0, 1, 0, 0xFF}));
}

// A rate of 0 falls back to 15 fps. Even though each message is acknowledged 2ms after it arrives,
// consecutive messages must still be at least 66,666,667ns apart.
TEST_F(NativeShare, APageThatAcknowledgesAtOnceGetsAtMostOneFramePerInterval) {
    auto window = fake::add_window({.pid = 7, .title = "Busy", .width = 8, .height = 4});
    ASSERT_TRUE(start(WindowSelection{7, "Busy"}, 0));  // 0 runs at 15 fps
    constexpr std::size_t kMessages = 8;
    // The page thread acknowledges each message once it arrives. It gives up if a message takes
    // more than 5s, and the jthread joins it when the test ends.
    std::jthread page([&] {
        for (std::size_t seen = 1; seen <= kMessages; ++seen) {
            if (page_->wait_for(seen, 5s) < seen) return;
            // A real page's ack comes a round trip after the send; acks that beat the sender
            // to its wait would be dropped with the stale ones.
            std::this_thread::sleep_for(2ms);
            ns::ack_native_screen_share_frame(state_);
        }
    });
    // The pump starts after the page thread and offers a frame every millisecond, so only pacing
    // and acknowledgements limit the rate.
    FramePump pump(window);
    ASSERT_GE(page_->wait_for(kMessages, 10s), kMessages);
    const auto received = page_->received();
    for (std::size_t i = 1; i < kMessages; ++i)
        EXPECT_GE(received[i].at - received[i - 1].at, ns::frame_interval(15)) << "message " << i;
    EXPECT_TRUE(records("не получили ack").empty());
}

// At 120 fps with no acknowledgements, the sender waits about a second for each ack before going
// on. The first two messages are therefore at least 1s apart, and the warning is logged.
TEST_F(NativeShare, APageThatNeverAcknowledgesGetsAFrameAboutEverySecondWithAWarning) {
    auto window = fake::add_window({.pid = 7, .title = "Silent"});
    ASSERT_TRUE(start(WindowSelection{7, "Silent"}, 120));
    FramePump pump(window);
    ASSERT_EQ(page_->wait_for(2, 5s), 2u);
    const auto received = page_->received();
    EXPECT_GE(received[1].at - received[0].at, 1s);
    const auto warnings = records("не получили ack");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0].text, kNoAckText);
    EXPECT_EQ(warnings[0].target, kTarget);
    EXPECT_EQ(warnings[0].level, atrium::log::Level::Warn);
}

TEST_F(NativeShare, ASecondAcknowledgementOfOneFrameLetsNoFrameThroughEarly) {
    auto window = fake::add_window({.pid = 7, .title = "Twice"});
    ASSERT_TRUE(start(WindowSelection{7, "Twice"}, 120));
    ASSERT_EQ(page_->wait_for(1, 5s), 1u);
    // A real page's ack comes a round trip after the send; acks that beat the sender to its
    // wait would be dropped with the stale ones.
    std::this_thread::sleep_for(20ms);
    ns::ack_native_screen_share_frame(state_);
    // Two acks for one frame: the second must not count as credit for a later frame.
    ns::ack_native_screen_share_frame(state_);
    // The second frame goes out on the first ack.
    fake::push_frames(window, 1);
    ASSERT_EQ(page_->wait_for(2, 5s), 2u);
    // With no fresh ack, this third frame must wait. Nothing arrives within 300ms, which is far
    // below the one-second fallback.
    fake::push_frames(window, 1);
    EXPECT_EQ(page_->wait_for(3, 300ms), 2u) << "the extra acknowledgement was dropped";
    // A real ack releases the third frame well within the second, so no warning is logged.
    ns::ack_native_screen_share_frame(state_);
    EXPECT_EQ(page_->wait_for(3, 5s), 3u);
    EXPECT_TRUE(records("не получили ack").empty()) << "the third frame went out on its own ack";
}

// After the first frame, the sender is waiting for an ack. Stop must wake it and end the capture
// without hitting the two-second warning. The sender must then drop its hold on the channel.
TEST_F(NativeShare, AStopDuringTheAcknowledgementWaitEndsTheSenderPromptly) {
    fake::add_window({.pid = 7, .title = "Waiting"});
    ASSERT_TRUE(start(WindowSelection{7, "Waiting"}, 30));
    ASSERT_EQ(page_->wait_for(1, 5s), 1u);
    EXPECT_TRUE(ns::stop_native_screen_share(state_));
    EXPECT_EQ(fake::running_captures(), 0u);
    EXPECT_TRUE(records("поток отправки кадров").empty());
    EXPECT_TRUE(wait_until([&] { return page_.use_count() == 1; }, 5s))
        << "the sender released the channel";
}

TEST_F(NativeShare, ASenderStuckInASendIsLeftBehindAfterTwoSeconds) {
    fake::add_window({.pid = 7, .title = "Stuck"});
    // With sends held, the sender thread gets stuck inside send_binary and stays there until the
    // hold is lifted.
    page_->hold(true);
    ASSERT_TRUE(start(WindowSelection{7, "Stuck"}, 30));
    ASSERT_TRUE(wait_until([&] { return page_->held_sends() == 1; }, 5s));
    const auto began = Clock::now();
    // Stop waits two seconds for the stuck sender, logs the warning once and still reports
    // success.
    EXPECT_TRUE(ns::stop_native_screen_share(state_));
    EXPECT_GE(Clock::now() - began, 2s);
    const auto warnings = records("поток отправки кадров");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, kSlowSenderText);
    EXPECT_EQ(warnings[0].level, atrium::log::Level::Warn);
    // Lifting the hold lets the stuck send return. The sender then ends and releases the channel.
    page_->hold(false);
    EXPECT_TRUE(wait_until([&] { return page_.use_count() == 1; }, 5s))
        << "the sender ended by itself";
}

TEST_F(NativeShare, AClosedChannelEndsTheSenderAndTheCaptureRunsOnUntilStopped) {
    auto window = fake::add_window({.pid = 7, .title = "Gone"});
    // With on_start set to 0, the frame pushed after the close is the one whose send meets the
    // closed page.
    fake::set_frames(window, {.on_start = 0});
    ASSERT_TRUE(start(WindowSelection{7, "Gone"}, 120));
    page_->close();
    fake::push_frames(window, 1);
    ASSERT_TRUE(wait_until([&] { return !records("channel.send").empty(); }, 5s));
    const auto closed = records("channel.send");
    EXPECT_EQ(closed[0].text,
              "native screen share: channel.send вернул ошибку — канал закрыт, останавливаем "
              "отправку кадров");
    // The failed send is logged at Info level, not as a warning.
    EXPECT_EQ(closed[0].level, atrium::log::Level::Info);
    EXPECT_TRUE(wait_until([&] { return page_.use_count() == 1; }, 5s)) << "the sender ended";
    // With the sender gone, the capture keeps running, and the session still refuses a second
    // start until a stop.
    fake::push_frames(window, 3);
    EXPECT_EQ(fake::running_captures(), 1u);
    EXPECT_EQ(start(WindowSelection{7, "Gone"}, 30).error().text,
              "демонстрация экрана уже захватывается нативно");
}

// The first message is a 16-byte header plus 4×2 pixels of 4 bytes, which is 48 bytes. After the
// resize to 3×5 it is 16 + 60 = 76 bytes.
TEST_F(NativeShare, AResizedWindowChangesTheSizeOfLaterMessages) {
    auto window = fake::add_window({.pid = 7, .title = "Resized", .width = 4, .height = 2});
    ASSERT_TRUE(start(WindowSelection{7, "Resized"}, 120));
    ASSERT_EQ(page_->wait_for(1, 5s), 1u);
    ns::ack_native_screen_share_frame(state_);
    fake::resize_source(window, 3, 5);
    fake::push_frames(window, 1);
    ASSERT_EQ(page_->wait_for(2, 5s), 2u);
    const auto received = page_->received();
    EXPECT_EQ(received[0].bytes.size(), 16u + 4 * 2 * 4);
    EXPECT_EQ(received[1].width(), 3u);
    EXPECT_EQ(received[1].height(), 5u);
    EXPECT_EQ(received[1].bytes.size(), 16u + 3 * 5 * 4);
}

// The refused start must not disturb the running share: after an ack, the next pushed frame still
// arrives as message 2.
TEST_F(NativeShare, ASecondStartIsRefusedAndTheFirstShareGoesOn) {
    auto window = fake::add_window({.pid = 7, .title = "First"});
    ASSERT_TRUE(start(WindowSelection{7, "First"}, 120));
    ASSERT_EQ(page_->wait_for(1, 5s), 1u);
    auto second = start(WindowSelection{7, "First"}, 120);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "демонстрация экрана уже захватывается нативно");
    ns::ack_native_screen_share_frame(state_);
    fake::push_frames(window, 1);
    EXPECT_EQ(page_->wait_for(2, 5s), 2u);
}

// The page learns of a source that went away from the end message after its last frame, and
// the share makes way for the next start; so does one whose frames could not be read.
TEST_F(NativeShare, ASourceThatGoesEndsThePagesStreamAndTheNextStartWorks) {
    for (const bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "unreadable" : "closed");
        // Each pass gets a fresh page, so its message count starts at zero and its use_count
        // tracks only this pass.
        page_ = std::make_shared<TestPage>();
        auto window = fake::add_window({.pid = 7, .title = "Closing"});
        if (unreadable) fake::set_frames(window, {.unreadable = true});
        ASSERT_TRUE(start(WindowSelection{7, "Closing"}, 120));
        if (!unreadable) {
            ASSERT_EQ(page_->wait_for(1, 5s), 1u);
            fake::push_frames(window, 1);  // held until the first is acknowledged
            fake::close_source(window);
            ns::ack_native_screen_share_frame(state_);
        }
        // A closed source gives two frames and the end message, three in all. An unreadable one
        // gives only the end message.
        const std::size_t messages = unreadable ? 1 : 3;
        ASSERT_EQ(page_->wait_for(messages, 5s), messages);
        EXPECT_EQ(page_->wait_for(messages + 1, 200ms), messages) << "nothing after the end";
        const auto received = page_->received();
        const auto& end = received.back();
        // The end message is the 16-byte header alone, with width and height both zero. Every
        // message before it has a nonzero width.
        EXPECT_EQ(end.bytes.size(), 16u);
        EXPECT_EQ(std::pair(end.width(), end.height()), std::pair(0u, 0u));
        for (std::size_t i = 0; i + 1 < received.size(); ++i)
            EXPECT_GT(received[i].width(), 0u) << "message " << i;
        // The capture ends without a stop, which is why the next start can succeed without one.
        ASSERT_TRUE(fake::wait_for_no_running_captures(5s));
        ns::ack_native_screen_share_frame(state_);
        fake::add_window({.pid = 8, .title = "Next"});
        EXPECT_TRUE(start(WindowSelection{8, "Next"}, 30)) << "no stop was needed";
        EXPECT_TRUE(ns::stop_native_screen_share(state_));
    }
}

// The capture fails by itself. The first stop reports the frame handler's error, and a second stop
// succeeds because the first already cleared the share.
TEST_F(NativeShare, AnUnreadableFrameEndsTheCaptureAndItsStopReportsIt) {
    auto window = fake::add_window({.pid = 7, .title = "Broken"});
    fake::set_frames(window, {.unreadable = true});
    ASSERT_TRUE(start(WindowSelection{7, "Broken"}, 30));
    ASSERT_TRUE(fake::wait_for_no_running_captures(5s));
    auto stopped = ns::stop_native_screen_share(state_);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text,
              "не удалось остановить нативный захват экрана: Frame handler error: the fake frame "
              "cannot be read");
    EXPECT_TRUE(ns::stop_native_screen_share(state_)) << "the share is gone all the same";
}

// Each case makes start fail in a different way. After each one, no capture may be running, the
// channel must be released, and a good start on the same desktop must succeed.
TEST_F(NativeShare, AFailedStartLeavesNothingBehind) {
    struct Case {
        std::optional<CaptureTargetSelection> target;
        std::function<void()> prepare;
        std::string text;
    };
    // The cases are, in order: a wrong title, a wrong pid, monitor indexes 0 and 2 that the fake
    // rejects, no target at all (the primary monitor is not found here), an injected failure to
    // list windows, and an injected failure to start the capture.
    const std::vector<Case> cases = {
        {WindowSelection{7, "Missing"}, [] {},
         "выбранное окно уже недоступно — выберите источник демонстрации заново"},
        {WindowSelection{99, "Good"}, [] {},
         "выбранное окно уже недоступно — выберите источник демонстрации заново"},
        {MonitorSelection{0}, [] {},
         "выбранный монитор недоступен: The monitor index must be greater than zero."},
        {MonitorSelection{2}, [] {},
         "выбранный монитор недоступен: Failed to find the specified monitor."},
        {std::nullopt, [] {},
         "не удалось получить главный монитор: Failed to find the specified monitor."},
        {WindowSelection{7, "Good"}, [] { fake::fail_next_window_list("BadWindow"); },
         "не удалось перечислить окна: BadWindow"},
        {WindowSelection{7, "Good"},
         [] { fake::fail_next_capture_start("cannot open the window"); },
         "не удалось начать нативный захват экрана: cannot open the window"},
    };
    for (const auto& c : cases) {
        // Each case resets the desktop, so windows and injected failures from one case do not
        // reach the next.
        fake::reset_capture_desktop();
        fake::add_window({.pid = 7, .title = "Good"});
        c.prepare();
        auto started = start(c.target, 30);
        ASSERT_FALSE(started) << c.text;
        EXPECT_EQ(started.error().text, c.text);
        EXPECT_EQ(fake::running_captures(), 0u) << c.text;
        EXPECT_TRUE(wait_until([&] { return page_.use_count() == 1; }, 5s))
            << "channel released: " << c.text;
        // A successful start proves the failed one left no session behind, and the stop clears it
        // before the next case.
        EXPECT_TRUE(start(WindowSelection{7, "Good"}, 30)) << "no session was left: " << c.text;
        EXPECT_TRUE(ns::stop_native_screen_share(state_));
    }
}

}  // namespace
