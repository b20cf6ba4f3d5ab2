// Screen capture against the real X server of the test script (Xvfb 1920x1080 with openbox),
// with windows and a two-monitor split made by the capture_test_windows helper process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "capture_spike/CaptureSpike.h"
#include "local_recording/CaptureSession.h"
#include "local_recording/CaptureTargetJson.h"
#include "local_recording/CaptureTargets.h"
#include "support/BusyLoad.h"
#include "support/CapturePage.h"
#include "support/CaptureWindows.h"
#include "support/Png.h"
#include "support/Screenshot.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DecodedImage;
using testing_support::filled_with;
using testing_support::Subprocess;
using testing_support::TempDir;
using testing_support::TestWindows;
using testing_support::wait_until;
namespace lr = app_lib::local_recording;

// The colour every pixel of the spike's PNGs must have, for the helper window painted "00ff00";
// its packing is whatever filled_with compares against.
constexpr std::uint32_t kGreen = 0x00FF00FF;
// Three frames at the recording's 30 frames a second: quiet, the close is seen within a few ms;
// with a busy loop per core on a machine already loaded, 72 ms was measured.
constexpr auto kClosedWithin = 100ms;

// Returns the first listed window whose title equals the given one exactly, a window whose title
// can't be read counting as untitled; nullopt when the list itself fails or nothing matches.
// Windows marked to be left out of capture aren't in this list, which the marked-window test
// relies on.
std::optional<platform::WindowHandle> window_titled(const std::string& title) {
    auto windows = platform::list_capture_windows();
    if (!windows) return std::nullopt;
    for (auto w : *windows)
        if (platform::window_title(w).value_or("") == title) return w;
    return std::nullopt;
}

// A handler that keeps the last frame and counts frames and closes.
struct Counts {
    // Runs fn with the mutex held and returns its result by value, so a caller sees the count,
    // size and pixels of one frame together and copies out what it needs before the lock is
    // dropped.
    template <typename F>
    auto read(F fn) {
        std::lock_guard guard(mutex);
        return fn(*this);
    }
    std::mutex mutex;
    // Frames delivered so far; tests wait on growth of this count to know that newer frames have
    // arrived.
    std::size_t frames = 0;
    // Tests expect exactly one close per capture, so a second call to handle_closed shows up as a
    // failure.
    int closed = 0;
    // Stamped when the close arrives; compared with the moment the helper was killed to measure
    // how late the close was seen.
    std::chrono::steady_clock::time_point closed_at;
    std::uint32_t width = 0, height = 0;
    // Pixels of the latest frame, four bytes each in rows of width pixels, so pixel (x, y) starts
    // at (y * width + x) * 4. A window painted ff0000 reads back as {0, 0, 0xFF, 0xFF}: blue,
    // green, red, alpha.
    std::vector<std::uint8_t> last;
};

// Shares its Counts with the test through a shared_ptr, so the test can still read them after the
// capture has been stopped. The constructor is private, so create is the only way to build one.
class KeepingHandler final : public platform::CaptureHandler {
  public:
    static platform::Result<std::unique_ptr<KeepingHandler>> create(
        std::shared_ptr<Counts> counts) {
        return std::unique_ptr<KeepingHandler>(new KeepingHandler(std::move(counts)));
    }
    // Converts the frame to pixels before locking. If that fails, the error goes back to the
    // capture and nothing is counted. Count, size and bytes are then updated under one lock, so a
    // reader never pairs one frame's size with another frame's pixels.
    platform::Result<void> handle_frame(const platform::Frame& frame,
                                        platform::FrameControl&) override {
        auto pixels = platform::frame_pixels(frame);
        if (!pixels) return tl::unexpected(pixels.error());
        std::lock_guard guard(counts_->mutex);
        ++counts_->frames;
        counts_->width = frame.width(), counts_->height = frame.height();
        counts_->last.assign(pixels->begin(), pixels->end());
        return {};
    }
    // Counts the close and stamps its time under the same mutex that read takes.
    platform::Result<void> handle_closed() override {
        std::lock_guard guard(counts_->mutex);
        ++counts_->closed;
        counts_->closed_at = std::chrono::steady_clock::now();
        return {};
    }

  private:
    explicit KeepingHandler(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
    std::shared_ptr<Counts> counts_;
};

// The tool window and the hidden window must be left out. Only the two ordinary windows are
// listed, Blue before Red, and they come before the two monitors of the split screen.
TEST(X11Capture, TargetListShowsWindowsThenBothMonitorsWithThumbnails) {
    TestWindows helper({"--split-monitors", "--window", "Capture Red", "ff0000", "400x300+100+100",
                        "--window", "Capture Blue", "0000ff", "300x200+1200+600", "--tool-window",
                        "Capture Tool", "00ff00", "100x100+700+100", "--hidden-window",
                        "Capture Hidden", "00ff00", "100x100+700+300"});
    ASSERT_TRUE(helper.ready());

    // Every capture target as JSON, each with a title, a selection and a PNG thumbnail as a data
    // URL.
    const auto list = testing_support::scanned_targets();

    std::vector<std::string> kinds, titles;
    std::map<std::string, DecodedImage> thumbnails;
    for (const auto& target : list) {
        const std::string title = target["title"];
        const std::string kind = target["selection"]["kind"];
        // Only windows made by this helper are compared. Monitors are always kept, and the helper
        // names all its windows with the "Capture " prefix.
        if (kind == "window" && !title.starts_with("Capture ")) continue;  // someone else's window
        kinds.push_back(kind);
        titles.push_back(title);
        auto image =
            testing_support::decode_png_data_url(target["thumbnailDataUrl"].get<std::string>());
        ASSERT_TRUE(image) << title;
        thumbnails[title] = *image;
        // A window's selection carries the helper's pid, which is how a later recording finds it
        // again.
        if (kind == "window") {
            EXPECT_EQ(target["selection"]["pid"], helper.pid());
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"window", "window", "monitor", "monitor"}));
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Capture Blue", "Capture Red", "Монитор 1", "Монитор 2"}));
    // The monitors are the last two entries, numbered from 1 in their selections.
    EXPECT_EQ(list[list.size() - 2]["selection"],
              (atrium::Json{{"kind", "monitor"}, {"index", 1}}));
    EXPECT_EQ(list[list.size() - 1]["selection"],
              (atrium::Json{{"kind", "monitor"}, {"index", 2}}));

    testing_support::expect_split_screen_thumbnails(thumbnails, "Capture Red", "Capture Blue");
}

// Many plain X programs name no process in _NET_WM_PID: their windows are listed with the
// process the X server knows as their creator, and a recording finds them by it.
TEST(X11Capture, WindowThatNamesNoProcessIsListedWithItsCreatorsProcess) {
    // This window names no process in _NET_WM_PID, so its listed pid is the creator's pid that the
    // X server reports, which here is the helper's.
    TestWindows helper({"--pidless-window", "Capture Pidless", "ff00ff", "300x200+500+300"});
    ASSERT_TRUE(helper.ready());

    const auto list = testing_support::scanned_targets();
    atrium::Json selections = atrium::Json::array();
    for (const auto& target : list) selections.push_back(target["selection"]);
    const atrium::Json expected{
        {"kind", "window"}, {"pid", helper.pid()}, {"title", "Capture Pidless"}};
    EXPECT_NE(std::find(selections.begin(), selections.end(), expected), selections.end())
        << selections.dump();

    // Resolving by that pid and the exact title, for a recording, must find the same window.
    auto source = lr::resolve_capture_target(
        lr::WindowSelection{std::uint32_t(helper.pid()), "Capture Pidless"},
        lr::CaptureUse::Recording);
    EXPECT_TRUE(source) << source.error().text;
}

// A capture found by the substring "Green Spi" saves three PNGs named with a three-digit number:
// 000, 001 and 002. Each is the window's full 200x150 and all green.
TEST(X11Capture, SpikeSavesPngFilesOfAWindowFoundByPartOfItsTitle) {
    TestWindows helper({"--window", "Capture Green Spike", "00ff00", "200x150+600+200"});
    ASSERT_TRUE(helper.ready());
    TempDir dir;
    auto saved =
        app_lib::capture_spike::capture_spike_grab_frames("Green Spi", dir.path() + "/frames", 3);
    ASSERT_TRUE(saved) << saved.error().text;
    ASSERT_EQ(saved->size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ((*saved)[n],
                  dir.path() + "/frames/capture-spike-00" + std::to_string(n) + ".png");
        auto image = testing_support::decode_png_file((*saved)[n]);
        ASSERT_TRUE(image) << (*saved)[n];
        EXPECT_EQ(std::pair(image->width, image->height), std::pair(200u, 150u));
        EXPECT_TRUE(filled_with(*image, kGreen));
    }
}

// "Capture Over" spans x 100 to 600 and y 500 to 900, so it fully covers "Capture Under" at x 200
// to 500 and y 600 to 800. Every captured pixel must still be Under's red.
TEST(X11Capture, CoveredWindowStillCapturesItsOwnContent) {
    TestWindows helper({"--window", "Capture Under", "ff0000", "300x200+200+600", "--window",
                        "Capture Over", "0000ff", "500x400+100+500"});
    ASSERT_TRUE(helper.ready());
    auto under = window_titled("Capture Under");
    ASSERT_TRUE(under);
    auto counts = std::make_shared<Counts>();
    auto handle = platform::start_capture(*under, lr::kCaptureSettings,
                                          platform::handler_kind<KeepingHandler>(counts));
    ASSERT_TRUE(handle) << handle.error().text;
    // Two frames are waited for, so the frame that is kept is not the first frame after the start.
    ASSERT_TRUE(
        wait_until([&] { return counts->read([](Counts& c) { return c.frames >= 2; }); }, 5s));
    // Once the capture is stopped, the fields are read directly, without the mutex.
    ASSERT_TRUE(lr::stop_capture(std::move(*handle)));
    ASSERT_EQ(std::pair(counts->width, counts->height), std::pair(300u, 200u));
    for (std::size_t i = 0; i < counts->last.size(); i += 4)
        ASSERT_EQ(
            (std::vector<std::uint8_t>(counts->last.begin() + i, counts->last.begin() + i + 4)),
            (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}))
            << "pixel " << i / 4;
}

// Killing the helper does two things at once: it destroys the window and undoes the monitor split,
// so both sources must report a close.
TEST(X11Capture, DestroyedWindowAndRemovedMonitorCloseTheirSources) {
    auto helper = std::make_unique<TestWindows>(std::vector<std::string>{
        "--split-monitors", "--window", "Capture Closing", "ff0000", "200x200+100+100"});
    ASSERT_TRUE(helper->ready());
    auto window = window_titled("Capture Closing");
    ASSERT_TRUE(window);
    // Monitor 2 of the split is the right half of the 1920x1080 screen, so its frames are
    // 960x1080.
    auto right = lr::resolve_capture_target(lr::MonitorSelection{2}, lr::CaptureUse::Share);
    ASSERT_TRUE(right) << right.error().text;

    auto window_counts = std::make_shared<Counts>(), monitor_counts = std::make_shared<Counts>();
    auto window_capture = platform::start_capture(
        *window, lr::kCaptureSettings, platform::handler_kind<KeepingHandler>(window_counts));
    auto monitor_capture = platform::start_capture(
        *right, lr::kCaptureSettings, platform::handler_kind<KeepingHandler>(monitor_counts));
    ASSERT_TRUE(window_capture && monitor_capture);
    ASSERT_TRUE(wait_until(
        [&] { return monitor_counts->read([](Counts& c) { return c.frames >= 1; }); }, 5s));
    EXPECT_EQ(monitor_counts->read([](Counts& c) { return std::pair(c.width, c.height); }),
              std::pair(960u, 1080u));

    // The window and the split go away together, so both captures close.
    helper->kill();
    EXPECT_TRUE(wait_until(
        [&] { return window_counts->read([](Counts& c) { return c.closed == 1; }); }, 5s));
    EXPECT_TRUE(wait_until(
        [&] { return monitor_counts->read([](Counts& c) { return c.closed == 1; }); }, 5s));
    // A closed window capture sets its halt flag. Each capture is then stopped by the call that
    // matches how it was started.
    EXPECT_TRUE(window_capture->halt->load());
    EXPECT_TRUE(lr::stop_recording_capture(std::move(*window_capture)));
    EXPECT_TRUE(lr::stop_share_capture(std::move(*monitor_capture)));
}

// A window's capture learns of its destruction at once, not at its next frame or later, on a
// quiet machine and with every core busy: a recording of it ends where it closed.
TEST(X11Capture, DestroyedWindowClosesItsSourceAtOnceQuietOrBusy) {
    // The same check runs quiet and then under load. The optional BusyLoad lives only for its own
    // iteration, so the busy loops end before the next iteration begins.
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "every core busy" : "quiet");
        std::optional<testing_support::BusyLoad> load;
        if (busy) load.emplace();
        TestWindows helper({"--window", "Capture Closing Soon", "00ff00", "300x200+300+300"});
        ASSERT_TRUE(helper.ready());
        auto window = window_titled("Capture Closing Soon");
        ASSERT_TRUE(window);
        auto counts = std::make_shared<Counts>();
        auto capture = platform::start_capture(*window, lr::kCaptureSettings,
                                               platform::handler_kind<KeepingHandler>(counts));
        ASSERT_TRUE(capture) << capture.error().text;
        // Five frames show the capture is running steadily before the window is destroyed.
        ASSERT_TRUE(
            wait_until([&] { return counts->read([](Counts& c) { return c.frames >= 5; }); }, 10s));
        // The time is taken before the kill, so the measured delay also includes the kill itself.
        // It must stay under kClosedWithin, 100 ms.
        const auto killed = std::chrono::steady_clock::now();
        helper.kill();
        ASSERT_TRUE(
            wait_until([&] { return counts->read([](Counts& c) { return c.closed == 1; }); }, 10s));
        const auto seen = counts->read([](Counts& c) { return c.closed_at; }) - killed;
        EXPECT_LT(seen, kClosedWithin);
        EXPECT_TRUE(lr::stop_recording_capture(std::move(*capture)));
    }
}

// Beneath covers x 100 to 500 and y 100 to 400. The marked window covers x 400 to 700 and y 150 to
// 250. At (450, 220) both overlap, at (650, 220) only the marked window, at (200, 350) only
// Beneath.
TEST(X11Capture, MarkedWindowIsLeftOutOfMonitorFramesAndOfTheWindowList) {
    TestWindows helper({"--window", "Capture Beneath", "ff0000", "400x300+100+100",
                        "--excluded-window", "Capture Marked", "0000ff", "300x100+400+150"});
    ASSERT_TRUE(helper.ready());
    EXPECT_TRUE(window_titled("Capture Beneath"));
    EXPECT_FALSE(window_titled("Capture Marked"));

    auto primary = platform::primary_monitor();
    ASSERT_TRUE(primary);
    auto counts = std::make_shared<Counts>();
    auto handle = platform::start_capture(*primary, lr::kCaptureSettings,
                                          platform::handler_kind<KeepingHandler>(counts));
    ASSERT_TRUE(handle) << handle.error().text;
    ASSERT_TRUE(
        wait_until([&] { return counts->read([](Counts& c) { return c.frames >= 2; }); }, 5s));
    ASSERT_TRUE(lr::stop_capture(std::move(*handle)));
    // For example, (450, 220) on a 1920-wide frame starts at byte (220 * 1920 + 450) * 4 =
    // 1691400.
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = counts->last.data() + (std::size_t(y) * counts->width + x) * 4;
        return std::vector<std::uint8_t>{p[0], p[1], p[2], p[3]};
    };
    const std::vector<std::uint8_t> red = {0, 0, 0xFF, 0xFF}, black = {0, 0, 0, 0xFF};
    EXPECT_EQ(pixel(450, 220), red);    // the marked window's part over the red one
    // Where the marked window lies over nothing, the frame shows the black desktop behind it, not
    // the window's blue.
    EXPECT_EQ(pixel(650, 220), black);  // its part over nothing
    EXPECT_EQ(pixel(200, 350), red);    // the red window elsewhere
}

// A running monitor capture follows the marks: a marked window that shows after the capture
// started is left out, and one whose mark is taken away or put back is shown or left out from
// the next frames on.
TEST(X11Capture, MarksThatChangeDuringACaptureAreFollowed) {
    // The pointer is turned off so it can't be drawn over the sampled pixel.
    TestWindows beneath({"--window", "Capture Late Beneath", "ff0000", "400x300+100+100"});
    ASSERT_TRUE(beneath.ready());
    auto primary = platform::primary_monitor();
    ASSERT_TRUE(primary);
    platform::CaptureSettings settings;
    settings.cursor = false;
    auto counts = std::make_shared<Counts>();
    auto handle =
        platform::start_capture(*primary, settings, platform::handler_kind<KeepingHandler>(counts));
    ASSERT_TRUE(handle) << handle.error().text;
    // The colour at (450, 220), inside the marked window, once it has held for a few frames.
    auto settles_on = [&](const std::vector<std::uint8_t>& colour) {
        // Each attempt waits for three frames beyond the current count and then checks the newest
        // one. Attempts repeat for up to 10 s, so a colour counts only once it appears in a frame
        // taken after the change.
        return wait_until(
            [&] {
                const std::size_t seen = counts->read([](Counts& c) { return c.frames; });
                if (!wait_until(
                        [&] {
                            return counts->read([&](Counts& c) { return c.frames >= seen + 3; });
                        },
                        5s))
                    return false;
                return counts->read([&](Counts& c) {
                    const std::uint8_t* p = c.last.data() + (std::size_t(220) * c.width + 450) * 4;
                    return std::vector<std::uint8_t>(p, p + 4) == colour;
                });
            },
            10s);
    };
    // The marked window is painted 0000ff, which reads back as blue first in the byte order.
    const std::vector<std::uint8_t> red = {0, 0, 0xFF, 0xFF}, blue = {0xFF, 0, 0, 0xFF};
    ASSERT_TRUE(settles_on(red));
    TestWindows marked({"--excluded-window", "Capture Late Marked", "0000ff", "300x100+400+150"});
    ASSERT_TRUE(marked.ready());
    // The marked window's X id comes from xdotool, because the capture window list leaves marked
    // windows out. Only the first visible exact match is used.
    const auto id = testing_support::shell(
        "xdotool search --onlyvisible --name '^Capture Late Marked$' | head -n1");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(settles_on(red)) << "a marked window that came later is left out";
    // Changing the mark on a live window must take effect in a capture that is already running.
    platform::set_excluded_from_capture(std::stoull(id), false);
    EXPECT_TRUE(settles_on(blue)) << "its mark taken away, it shows";
    platform::set_excluded_from_capture(std::stoull(id), true);
    EXPECT_TRUE(settles_on(red)) << "marked again, it is left out again";
    ASSERT_TRUE(lr::stop_capture(std::move(*handle)));
}

// Frames of a running monitor capture follow the screen as windows come and go: each later frame
// equals a plain read of the screen, byte for byte.
TEST(X11Capture, MonitorFramesFollowTheScreenExactlyAsItChanges) {
    auto primary = platform::primary_monitor();
    ASSERT_TRUE(primary);
    platform::CaptureSettings settings;
    // The capture is turned off so no drawn pointer can make a frame differ from the plain screen
    // read.
    settings.min_update_interval = std::chrono::microseconds(0);  // as fast as frames go
    settings.cursor = false;
    auto counts = std::make_shared<Counts>();
    auto handle =
        platform::start_capture(*primary, settings, platform::handler_kind<KeepingHandler>(counts));
    ASSERT_TRUE(handle) << handle.error().text;
    // Waits for three frames past the current count and returns a copy of the newest frame. On a
    // timeout, EXPECT records the failure and the last frame is still returned.
    auto frame_after_now = [&] {
        const std::size_t seen = counts->read([](Counts& c) { return c.frames; });
        EXPECT_TRUE(wait_until(
            [&] { return counts->read([&](Counts& c) { return c.frames >= seen + 3; }); }, 5s));
        return counts->read([](Counts& c) { return c.last; });
    };
    // The sizes are asserted equal first, so mismatch never reads past the end of screen. Dividing
    // the byte offset by four gives the index of the first pixel that differs.
    auto expect_frame_is_screen = [&](const char* step) {
        const auto frame = frame_after_now();
        const auto screen = testing_support::read_screen_bgra();
        ASSERT_EQ(frame.size(), screen.size()) << step;
        const auto differ = std::mismatch(frame.begin(), frame.end(), screen.begin());
        EXPECT_TRUE(differ.first == frame.end())
            << step << ": first differing pixel " << (differ.first - frame.begin()) / 4;
    };
    expect_frame_is_screen("before");
    {
        TestWindows first({"--window", "Capture Came", "ff0000", "400x300+100+100", "--window",
                           "Capture Also", "0000ff", "300x200+1200+600"});
        ASSERT_TRUE(first.ready());
        expect_frame_is_screen("two windows shown");
        TestWindows second({"--window", "Capture Over", "00ff00", "500x200+300+200"});
        ASSERT_TRUE(second.ready());
        expect_frame_is_screen("a third over the first");
        second.kill();
        // Without this pause the frame may still show the killed window's area before it is
        // repainted.
        std::this_thread::sleep_for(200ms);  // the window manager's redraw of what was beneath
        expect_frame_is_screen("the third gone");
    }
    // Leaving the block kills both helper windows; the pause lets the screen redraw before the
    // final comparison.
    std::this_thread::sleep_for(200ms);
    expect_frame_is_screen("all gone");
    ASSERT_TRUE(lr::stop_capture(std::move(*handle)));
}

// The pointer drawn into one frame leaves no trace in later frames once it has moved away.
TEST(X11Capture, PointerLeavesNoTrailInLaterMonitorFrames) {
    // The pointer starts at (300, 300) and moves to (500, 420), both inside the red window, which
    // spans x 100 to 700 and y 100 to 500. The 60x60 square around the first spot must end up
    // plain red. Cursor drawing is left on here.
    TestWindows helper({"--window", "Capture Pointer Ground", "ff0000", "600x400+100+100"});
    ASSERT_TRUE(helper.ready());
    // The old pointer position is kept so it can be restored after the capture.
    const auto was = testing_support::warp_pointer({300, 300});
    auto primary = platform::primary_monitor();
    ASSERT_TRUE(primary);
    platform::CaptureSettings settings;
    settings.min_update_interval = std::chrono::microseconds(0);
    auto counts = std::make_shared<Counts>();
    auto handle =
        platform::start_capture(*primary, settings, platform::handler_kind<KeepingHandler>(counts));
    ASSERT_TRUE(handle) << handle.error().text;
    auto frames_since = [&](std::size_t n) {
        const std::size_t seen = counts->read([](Counts& c) { return c.frames; });
        return wait_until(
            [&] { return counts->read([&](Counts& c) { return c.frames >= seen + n; }); }, 5s);
    };
    ASSERT_TRUE(frames_since(3));
    testing_support::warp_pointer({500, 420});
    // Four frames after the move must have been taken, so the last frame comes well after the
    // pointer left.
    ASSERT_TRUE(frames_since(4));
    ASSERT_TRUE(lr::stop_capture(std::move(*handle)));
    testing_support::warp_pointer(was);
    const std::vector<std::uint8_t> red = {0, 0, 0xFF, 0xFF};
    // This checks x and y from 280 to 339, the square around where the pointer was first drawn.
    for (std::uint32_t y = 280; y < 340; ++y)
        for (std::uint32_t x = 280; x < 340; ++x) {
            const std::uint8_t* p = counts->last.data() + (std::size_t(y) * counts->width + x) * 4;
            ASSERT_EQ((std::vector<std::uint8_t>{p[0], p[1], p[2], p[3]}), red) << x << "," << y;
        }
}

// Without a split, the whole screen is a single monitor. It is both first in the list and primary,
// and its device number is 1.
TEST(X11Capture, WholeScreenMonitorIsTheFirstAndPrimary) {
    auto monitors = platform::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error().text;
    ASSERT_EQ(monitors->size(), 1u);
    auto primary = platform::primary_monitor();
    ASSERT_TRUE(primary);
    EXPECT_EQ(*primary, monitors->front());
    EXPECT_EQ(platform::monitor_device_number(*primary), 1u);
    // Monitor indexes start at 1, so index 0 is rejected with the platform's message appended to
    // the client's own text.
    auto zero = lr::resolve_capture_target(lr::MonitorSelection{0}, lr::CaptureUse::Recording);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text,
              "выбранный монитор недоступен: The monitor index must be greater than zero.");
}

}  // namespace
