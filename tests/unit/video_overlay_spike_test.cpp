// The video overlay test window's commands on the fake back end: its states, its texts, and the
// window that its thread makes too late.
#include <gtest/gtest.h>

#include <thread>

#include "atrium/Log.h"
#include "platform/fake/FakeOverlayWindow.h"
#include "unit/AppFixture.h"
#include "video_overlay_spike/VideoOverlaySpike.h"

namespace {

using namespace std::chrono_literals;
namespace vo = app_lib::video_overlay_spike;
namespace fake = platform::fake;

// Stopping before the reset means no overlay thread still holds a fake window. The start wait is
// restored because one test shortens it.
class VideoOverlaySpike : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset_overlay_windows_for_testing(); }
    void TearDown() override {
        vo::stop_overlay_spike();
        fake::reset_overlay_windows_for_testing();
        vo::set_start_wait_for_testing(vo::kStartWait);
    }
};

TEST_F(VideoOverlaySpike, StartShowsOneMagentaWindowAndASecondStartIsRefused) {
    atrium::log::ScopedCapture capture;
    ASSERT_TRUE(vo::start_overlay_spike());
    auto again = vo::start_overlay_spike();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "overlay spike уже запущен");

    auto windows = fake::overlay_windows();
    ASSERT_EQ(windows.size(), 1u);
    const auto& o = windows[0].options;
    EXPECT_EQ(o.title, "overlay-spike");
    EXPECT_EQ(o.class_name, "TavrixVideoOverlaySpike");
    // The window is filled with magenta: full red, no green, full blue.
    EXPECT_EQ(o.colour, (platform::Rgba{0xFF, 0x00, 0xFF}));
    EXPECT_EQ(std::tuple(o.x, o.y, o.width, o.height), std::tuple(0, 0, 100, 100));
    EXPECT_TRUE(windows[0].open);

    // Exactly one Info record is written. It names the window's handle in the log's handle format.
    auto records = capture.sink().matching("overlay spike");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "app_lib::video_overlay_spike");
    EXPECT_EQ(records[0].level, atrium::log::Level::Info);
    EXPECT_EQ(records[0].text,
              "overlay spike: окно создано, hwnd=" + atrium::log::format_handle(windows[0].handle));
}

// Updates are refused both before any start and after a stop.
TEST_F(VideoOverlaySpike, UpdateAndStopWithoutAWindow) {
    vo::stop_overlay_spike();  // nothing runs: nothing happens
    auto before = vo::update_overlay_rect(1, 2, 3, 4);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().text, "overlay spike не запущен");

    ASSERT_TRUE(vo::start_overlay_spike());
    vo::stop_overlay_spike();
    auto after = vo::update_overlay_rect(1, 2, 3, 4);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "overlay spike не запущен");
    // overlay_windows keeps closed windows, so entry 0 still exists. Its zero places count shows
    // the refused updates never reached it.
    EXPECT_EQ(fake::overlay_windows().at(0).places, 0);
}

TEST_F(VideoOverlaySpike, UpdatePlacesTheWindowAndEmptySizesBecomeOnePixel) {
    ASSERT_TRUE(vo::start_overlay_spike());
    ASSERT_TRUE(vo::update_overlay_rect(-20, 30, 640, 360));
    auto o = fake::overlay_windows().at(0).options;
    EXPECT_EQ(std::tuple(o.x, o.y, o.width, o.height), std::tuple(-20, 30, 640, 360));
    // A zero or negative width or height becomes one pixel, while x and y are kept as given,
    // including negative ones.
    ASSERT_TRUE(vo::update_overlay_rect(5, 6, 0, -7));
    o = fake::overlay_windows().at(0).options;
    EXPECT_EQ(std::tuple(o.x, o.y, o.width, o.height), std::tuple(5, 6, 1, 1));
}

TEST_F(VideoOverlaySpike, StopClosesTheWindowAndEndsItsThreadAndAStartAfterwardsMakesANewOne) {
    ASSERT_TRUE(vo::start_overlay_spike());
    // stop returns only after the thread has destroyed its window. A following start makes a
    // window with a new handle.
    vo::stop_overlay_spike();
    EXPECT_EQ(fake::open_overlay_window_count(), 0u)
        << "the thread has destroyed its window when stop answers";
    ASSERT_TRUE(vo::start_overlay_spike());
    auto windows = fake::overlay_windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_NE(windows[0].handle, windows[1].handle);
    EXPECT_TRUE(windows[1].open);
}

// The fake makes only the next window fail. Start answers at once, well before kStartWait, with
// the same text as a timeout, and the underlying reason appears only as one Warn record.
TEST_F(VideoOverlaySpike, AWindowThatCannotBeMadeFailsTheStartAtOnce) {
    atrium::log::ScopedCapture capture;
    fake::fail_next_overlay_window_for_testing(
        "XOpenDisplay(:0) failed: cannot reach the X server");
    const auto started = std::chrono::steady_clock::now();
    auto r = vo::start_overlay_spike();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "overlay-поток не успел создать окно за 2с");
    EXPECT_LT(std::chrono::steady_clock::now() - started, vo::kStartWait);
    auto warnings = capture.sink().matching("overlay spike:");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, atrium::log::Level::Warn);
    EXPECT_EQ(warnings[0].text,
              "overlay spike: XOpenDisplay(:0) failed: cannot reach the X server");
    // The failed start leaves nothing marked as running, so the next start succeeds.
    ASSERT_TRUE(vo::start_overlay_spike()) << "nothing was recorded";
}

TEST_F(VideoOverlaySpike, AWindowThatComesAfterTheWaitIsClosedByItsThread) {
    // The wait is shortened to 20ms and window creation is held back, so start gives up first. Its
    // text still says 2с, because the text does not follow the configured wait.
    vo::set_start_wait_for_testing(20ms);
    fake::hold_overlay_windows_for_testing(true);
    auto r = vo::start_overlay_spike();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "overlay-поток не успел создать окно за 2с");
    // Releasing the hold lets the thread make its window late. The thread then closes it itself,
    // and updates stay refused because the start never succeeded.
    fake::hold_overlay_windows_for_testing(false);
    EXPECT_TRUE(test_support::wait_until([] { return fake::overlay_windows().size() == 1; }));
    EXPECT_TRUE(test_support::wait_until([] { return fake::open_overlay_window_count() == 0; }))
        << "the late window is not left open";
    auto update = vo::update_overlay_rect(0, 0, 10, 10);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().text, "overlay spike не запущен");
}

}  // namespace
