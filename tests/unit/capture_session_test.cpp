// The capture machinery against the fake desktop: handler calls, the frame copy rule, target
// resolution and the stop paths.
#include <gtest/gtest.h>

#include <thread>

#include "local_recording/CaptureSession.h"
#include "platform/fake/FakeCapture.h"

namespace {

using namespace std::chrono_literals;
using app_lib::local_recording::CaptureTargetSelection;
using app_lib::local_recording::CaptureUse;
using app_lib::local_recording::MonitorSelection;
using app_lib::local_recording::WindowSelection;
namespace fake = platform::fake;
namespace lr = app_lib::local_recording;

// What a test handler saw; shared between the test and the handler.
struct Seen {
    // Guards every field below, since the handler writes them from the capture thread while the
    // test reads them.
    std::mutex mutex;
    // Packed pixel copies, one per delivered frame, in delivery order.
    std::vector<std::vector<std::uint8_t>> frames;
    // Width and height of each delivered frame, in the same order as frames.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    int closed = 0;
    // Set in the destructor, so a test can check which thread released the handler.
    std::thread::id destroyed_on;
    bool destroyed = false;
};

struct Behaviour {
    // Return an error after each frame has been recorded.
    bool fail_frames = false;
    // Ask the capture to stop from inside the first frame's handling.
    bool stop_after_first = false;
};

class RecordingHandler final : public platform::CaptureHandler {
  public:
    // The static create returning a Result is the shape handler_kind builds handlers through.
    static platform::Result<std::unique_ptr<RecordingHandler>> create(std::shared_ptr<Seen> seen,
                                                                      Behaviour how) {
        return std::unique_ptr<RecordingHandler>(new RecordingHandler(std::move(seen), how));
    }
    // Records the destruction under the lock, along with the thread it ran on.
    ~RecordingHandler() override {
        std::lock_guard guard(seen_->mutex);
        seen_->destroyed = true;
        seen_->destroyed_on = std::this_thread::get_id();
    }
    platform::Result<void> handle_frame(const platform::Frame& frame,
                                        platform::FrameControl& control) override {
        // A frame that cannot be read as packed rows fails the call before anything is recorded.
        auto pixels = platform::frame_pixels(frame);
        if (!pixels) return tl::unexpected(pixels.error());
        {
            std::lock_guard guard(seen_->mutex);
            // Copies the bytes, because for a packed mapping frame_pixels hands back the mapping
            // itself (see PackedMappingIsHandedOverAsItIs).
            seen_->frames.emplace_back(pixels->begin(), pixels->end());
            seen_->sizes.emplace_back(frame.width(), frame.height());
        }
        // The frame is recorded before the failure, so frames_seen counts the frame that failed.
        if (how_.fail_frames) return platform::fail("boom");
        if (how_.stop_after_first) control.stop();
        return {};
    }
    platform::Result<void> handle_closed() override {
        std::lock_guard guard(seen_->mutex);
        ++seen_->closed;
        return {};
    }

  private:
    RecordingHandler(std::shared_ptr<Seen> seen, Behaviour how)
        : seen_(std::move(seen)), how_(how) {}
    std::shared_ptr<Seen> seen_;
    Behaviour how_;
};

// Its create fails on every call without keeping the values, which lets a test check that a failed
// start drops its last hold on them.
class FailingHandler final : public platform::CaptureHandler {
  public:
    static platform::Result<std::unique_ptr<FailingHandler>> create(std::shared_ptr<int> values) {
        (void)values;
        return platform::fail("device lost");
    }
    platform::Result<void> handle_frame(const platform::Frame&, platform::FrameControl&) override {
        return {};
    }
    platform::Result<void> handle_closed() override { return {}; }
};

// Every test starts from an empty fake desktop; teardown fails the test if any capture thread is
// still running after 5 seconds.
class CaptureSession : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset_capture_desktop(); }
    void TearDown() override {
        EXPECT_TRUE(fake::wait_for_no_running_captures(5s));
        fake::reset_capture_desktop();
    }

    // A factory that builds RecordingHandlers sharing seen_ with the test, with the given
    // behaviour.
    platform::HandlerFactory handler(Behaviour how = {}) {
        return platform::handler_kind<RecordingHandler>(seen_, how);
    }
    std::size_t frames_seen() {
        std::lock_guard guard(seen_->mutex);
        return seen_->frames.size();
    }

    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Each row of the 5x3 fake frame carries 12 padding bytes, a pitch of 5 * 4 + 12 = 32, yet the
// handler must see 60 packed bytes; the fake paints each pixel as frame number, x, y, 0xFF.
TEST_F(CaptureSession, WideRowPitchReachesTheHandlerAsPackedRows) {
    auto window = fake::add_window({.pid = 7, .title = "Editor", .width = 5, .height = 3});
    fake::set_frames(window, {.on_start = 2, .row_padding = 12});
    auto handle = platform::start_capture(window, lr::kCaptureSettings, handler());
    ASSERT_TRUE(handle) << handle.error().text;
    ASSERT_TRUE(lr::stop_capture(std::move(*handle)));

    ASSERT_EQ(seen_->frames.size(), 2u);
    for (std::uint8_t n = 0; n < 2; ++n) {
        const auto& pixels = seen_->frames[n];
        ASSERT_EQ(pixels.size(), 5u * 3 * 4);
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 0; x < 5; ++x) {
                const std::uint8_t* p = pixels.data() + (y * 5 + x) * 4;
                EXPECT_EQ((std::vector<std::uint8_t>{p[0], p[1], p[2], p[3]}),
                          (std::vector<std::uint8_t>{n, std::uint8_t(x), std::uint8_t(y), 0xFF}))
                    << "frame " << int(n) << " pixel " << x << "," << y;
            }
    }
}

// A pitch of 8 equals 2 pixels times 4 bytes, so there is no padding and frame_pixels hands back
// the mapping's own pointer, with no copy.
TEST(FrameCopyRule, PackedMappingIsHandedOverAsItIs) {
    std::vector<std::uint8_t> mapping(2 * 2 * 4, 0x11);
    platform::Frame frame(2, 2, mapping, 8);
    auto pixels = platform::frame_pixels(frame);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->data(), mapping.data());
    EXPECT_EQ(pixels->size(), mapping.size());
}

TEST(FrameCopyRule, MappingShorterThanItsRowsIsAFailure) {
    // Rows of pitch 16 need 16 + 3 * 4 = 28 bytes for the last row to be whole; 27 bytes gives
    // this error.
    std::vector<std::uint8_t> mapping(16 + 3 * 4 - 1);  // the last row is one byte short
    auto pixels = platform::frame_pixels(platform::Frame(3, 2, mapping, 16));
    ASSERT_FALSE(pixels);
    EXPECT_EQ(pixels.error().text, "the frame's mapping is smaller than its rows");
}

// The start delivers one 4x4 frame; the frame pushed after the resize is 6x2 and 6 * 2 * 4 = 48
// bytes.
TEST_F(CaptureSession, ResizedSourceDeliversFramesOfTheNewSize) {
    auto window = fake::add_window({.pid = 7, .title = "Editor", .width = 4, .height = 4});
    auto handle = platform::start_capture(window, lr::kCaptureSettings, handler());
    ASSERT_TRUE(handle);
    fake::resize_source(window, 6, 2);
    fake::push_frames(window, 1);
    ASSERT_TRUE(lr::stop_capture(std::move(*handle)));
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(seen_->sizes, (std::vector<Size>{{4, 4}, {6, 2}}));
    EXPECT_EQ(seen_->frames.back().size(), 6u * 2 * 4);
}

TEST_F(CaptureSession, StoppingHandlerGetsNoFurtherFramesAndTheStopSucceeds) {
    auto window = fake::add_window({.pid = 7, .title = "Editor"});
    fake::set_frames(window, {.on_start = 3});
    auto handle =
        platform::start_capture(window, lr::kCaptureSettings, handler({.stop_after_first = true}));
    ASSERT_TRUE(handle);
    // control.stop in the first frame sets the handle's halt flag, and the frames pushed after it
    // reach no handler.
    EXPECT_TRUE(handle->halt->load());
    fake::push_frames(window, 2);
    EXPECT_EQ(frames_seen(), 1u);
    EXPECT_TRUE(lr::stop_recording_capture(std::move(*handle)));
}

// After a handler error no further frames are delivered (one seen of three); the stop reports that
// error behind the recording prefix and still destroys the handler.
TEST_F(CaptureSession, StopAfterAHandlerFailureReportsItAndStillReleasesTheHandler) {
    auto window = fake::add_window({.pid = 7, .title = "Editor"});
    auto handle =
        platform::start_capture(window, lr::kCaptureSettings, handler({.fail_frames = true}));
    ASSERT_TRUE(handle);
    fake::push_frames(window, 3);
    EXPECT_EQ(frames_seen(), 1u);

    auto stopped = lr::stop_recording_capture(std::move(*handle));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "не удалось остановить захват: Frame handler error: boom");
    EXPECT_TRUE(seen_->destroyed);
}

// An unreadable fake frame makes frame_pixels fail inside the handler, and the share stop reports
// it behind the share prefix.
TEST_F(CaptureSession, ShareStopUsesTheShareTextForAnUnreadableFrame) {
    auto window = fake::add_window({.pid = 7, .title = "Editor"});
    fake::set_frames(window, {.unreadable = true});
    auto handle = lr::start_share_capture(WindowSelection{7, "Editor"}, handler());
    ASSERT_TRUE(handle) << handle.error().text;
    auto stopped = lr::stop_share_capture(std::move(*handle));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text,
              "не удалось остановить нативный захват экрана: Frame handler error: the fake frame "
              "cannot be read");
}

// Closing the source calls handle_closed once and sets halt, so the thread ends on its own; a stop
// made after that still succeeds and releases the handler.
TEST_F(CaptureSession, ClosedSourceCallsHandleClosedOnceAndALaterStopSucceeds) {
    auto window = fake::add_window({.pid = 7, .title = "Editor"});
    auto handle = platform::start_capture(window, lr::kCaptureSettings, handler());
    ASSERT_TRUE(handle);
    fake::close_source(window);
    EXPECT_EQ(seen_->closed, 1);
    EXPECT_TRUE(handle->halt->load());
    ASSERT_TRUE(fake::wait_for_no_running_captures(5s));

    auto stopped = lr::stop_recording_capture(std::move(*handle));
    EXPECT_TRUE(stopped) << stopped.error().text;
    EXPECT_TRUE(seen_->destroyed);
}

// The fake refuses the first 50 quit posts as if the loop did not exist yet; the stop keeps
// posting until one is taken, then succeeds.
TEST_F(CaptureSession, StopBeforeTheMessageLoopPostsAgainUntilItIsThere) {
    auto window = fake::add_window({.pid = 7, .title = "Editor"});
    fake::set_frames(window, {.on_start = 0});
    fake::hold_message_loop_for_quit_posts(50);
    auto handle = platform::start_capture(window, lr::kCaptureSettings, handler());
    ASSERT_TRUE(handle);
    auto stopped = lr::stop_share_capture(std::move(*handle));
    EXPECT_TRUE(stopped) << stopped.error().text;
    EXPECT_TRUE(seen_->destroyed);
}

// When every quit post is refused, the stop reports the failure, yet the thread ends alone and the
// handler cell is freed; the weak_ptr is polled for up to 5 seconds to see it expire.
TEST_F(CaptureSession, RefusedQuitPostLeavesTheThreadToEndAloneAndReleasesTheHandle) {
    auto window = fake::add_window({.pid = 7, .title = "Editor"});
    fake::refuse_quit_posts(true);
    auto handle = platform::start_capture(window, lr::kCaptureSettings, handler());
    ASSERT_TRUE(handle);
    std::weak_ptr<platform::HandlerCell> cell = handle->handler;

    auto stopped = lr::stop_recording_capture(std::move(*handle));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "не удалось остановить захват: Failed to post thread message");
    EXPECT_TRUE(fake::wait_for_no_running_captures(5s));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!cell.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(cell.expired());
}

// The handler is released by the stopping call on the test's own thread, not on the capture
// thread.
TEST_F(CaptureSession, HandlerIsDestroyedOnTheStoppingThread) {
    auto window = fake::add_window({.pid = 7, .title = "Editor"});
    auto handle = platform::start_capture(window, lr::kCaptureSettings, handler());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(lr::stop_capture(std::move(*handle)));
    EXPECT_EQ(seen_->destroyed_on, std::this_thread::get_id());
}

// Three failed starts: a handler whose create fails, a capture start that fails after the handler
// was built (and then destroyed), and a window that no longer matches; each leaves values held
// only by the test and no thread running.
TEST_F(CaptureSession, FailedStartsLeaveNoThreadAndReleaseTheConstructionValues) {
    fake::add_window({.pid = 7, .title = "Editor"});
    auto values = std::make_shared<int>(1);

    auto recording = lr::start_recording_capture(WindowSelection{7, "Editor"},
                                                 platform::handler_kind<FailingHandler>(values));
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error().text, "не удалось начать захват экрана: device lost");
    EXPECT_EQ(values.use_count(), 1);

    fake::fail_next_capture_start("cannot open the window");
    auto share = lr::start_share_capture(WindowSelection{7, "Editor"}, handler());
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().text,
              "не удалось начать нативный захват экрана: cannot open the window");
    EXPECT_TRUE(seen_->destroyed);

    auto gone = lr::start_recording_capture(WindowSelection{7, "Other"},
                                            platform::handler_kind<FailingHandler>(values));
    ASSERT_FALSE(gone);
    EXPECT_EQ(values.use_count(), 1);
    EXPECT_EQ(fake::running_captures(), 0u);
}

// An empty share_text means the share error is the same text as the recording error.
struct ResolutionCase {
    const char* name;
    std::optional<CaptureTargetSelection> target;
    std::string recording_text;  // for the share, the same unless share_text is set
    std::string share_text = {};
};

class TargetResolution : public CaptureSession {
  protected:
    // Two Editor windows share process and title, and the first added is the one expected; the
    // own-process, invisible and tool windows are there to be passed over; two 960-wide monitors
    // sit side by side at x 0 and 960.
    void SetUp() override {
        CaptureSession::SetUp();
        editor_ = fake::add_window({.pid = 12, .title = "Editor"});
        fake::add_window(
            {.pid = 12, .title = "Editor"});  // same process and title, later in the list
        fake::add_window({.pid = fake::kOwnProcessId, .title = "Tavrix"});
        fake::add_window({.pid = 13, .title = "Hidden", .visible = false});
        fake::add_window({.pid = 14, .title = "Palette", .tool = true});
        left_ = fake::add_monitor({.x = 0, .y = 0, .width = 960});
        right_ = fake::add_monitor({.x = 960, .y = 0, .width = 960});
    }
    platform::WindowHandle editor_;
    platform::MonitorHandle left_, right_;
};

// Monitor selections count from 1 (1 is left, 2 is right); no selection means the monitor at the
// origin, for both uses.
TEST_F(TargetResolution, FindsWhatTheSelectionNames) {
    auto first = lr::resolve_capture_target(MonitorSelection{1}, CaptureUse::Share);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<platform::MonitorHandle>(*first), left_);
    auto second = lr::resolve_capture_target(MonitorSelection{2}, CaptureUse::Share);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<platform::MonitorHandle>(*second), right_);
    auto window = lr::resolve_capture_target(WindowSelection{12, "Editor"}, CaptureUse::Recording);
    ASSERT_TRUE(window);
    EXPECT_EQ(std::get<platform::WindowHandle>(*window), editor_);
    for (auto use : {CaptureUse::Recording, CaptureUse::Share}) {
        auto none = lr::resolve_capture_target(std::nullopt, use);
        ASSERT_TRUE(none);
        EXPECT_EQ(std::get<platform::MonitorHandle>(*none), left_);
    }
    // A monitor the desktop names primary comes before the one at the origin.
    auto named = fake::add_monitor({.x = 1920, .width = 800, .primary = true});
    auto none = lr::resolve_capture_target(std::nullopt, CaptureUse::Share);
    ASSERT_TRUE(none);
    EXPECT_EQ(std::get<platform::MonitorHandle>(*none), named);
}

// Monitor failures read the same for both uses, window failures differ by use; titles must match
// exactly, with letter case and a trailing blank both counting.
TEST_F(TargetResolution, EveryFailureAnswersItsText) {
    const std::string gone_recording =
        "выбранное окно уже недоступно — выберите источник записи заново";
    const std::string gone_share =
        "выбранное окно уже недоступно — выберите источник демонстрации заново";
    const std::vector<ResolutionCase> cases = {
        {"index 0", MonitorSelection{0},
         "выбранный монитор недоступен: The monitor index must be greater than zero."},
        {"index past the last", MonitorSelection{3},
         "выбранный монитор недоступен: Failed to find the specified monitor."},
        {"title changed", WindowSelection{12, "editor"}, gone_recording, gone_share},
        {"title with a blank", WindowSelection{12, "Editor "}, gone_recording, gone_share},
        {"other process", WindowSelection{99, "Editor"}, gone_recording, gone_share},
        {"own window", WindowSelection{fake::kOwnProcessId, "Tavrix"}, gone_recording, gone_share},
        {"invisible window", WindowSelection{13, "Hidden"}, gone_recording, gone_share},
        {"tool window", WindowSelection{14, "Palette"}, gone_recording, gone_share},
    };
    for (const auto& c : cases) {
        for (auto use : {CaptureUse::Recording, CaptureUse::Share}) {
            auto resolved = lr::resolve_capture_target(c.target, use);
            ASSERT_FALSE(resolved) << c.name;
            // The share text is used only when the case sets one.
            const auto& want =
                use == CaptureUse::Share && !c.share_text.empty() ? c.share_text : c.recording_text;
            EXPECT_EQ(resolved.error().text, want) << c.name;
        }
    }
}

// Both Editor windows are closed; the duplicate is addressed as editor_.value + 1, the handle the
// fake gave the window added right after it.
TEST_F(TargetResolution, ClosedWindowIsGoneAndNoThreadIsLeft) {
    fake::close_source(editor_);
    fake::close_source(platform::WindowHandle{editor_.value + 1});
    auto started = lr::start_share_capture(WindowSelection{12, "Editor"}, handler());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text,
              "выбранное окно уже недоступно — выберите источник демонстрации заново");
    EXPECT_EQ(fake::running_captures(), 0u);
}

// A failed list passes its text on behind a prefix; with the left monitor closed none is at the
// origin, so the first left is chosen, and with none left the default fails.
TEST_F(TargetResolution, ListFailuresAndAMissingPrimaryMonitor) {
    fake::fail_next_monitor_list("RandR is not available");
    auto monitors = lr::resolve_capture_target(MonitorSelection{1}, CaptureUse::Recording);
    ASSERT_FALSE(monitors);
    EXPECT_EQ(monitors.error().text, "выбранный монитор недоступен: RandR is not available");

    fake::fail_next_window_list("cannot read the client list");
    auto windows = lr::resolve_capture_target(WindowSelection{12, "Editor"}, CaptureUse::Share);
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().text, "не удалось перечислить окна: cannot read the client list");

    fake::close_source(left_);
    auto first = lr::resolve_capture_target(std::nullopt, CaptureUse::Recording);
    ASSERT_TRUE(first);  // none at the origin: the first there is
    EXPECT_EQ(std::get<platform::MonitorHandle>(*first), right_);
    fake::close_source(right_);
    auto primary = lr::resolve_capture_target(std::nullopt, CaptureUse::Recording);
    ASSERT_FALSE(primary);
    EXPECT_EQ(primary.error().text,
              "не удалось получить главный монитор: Failed to find the specified monitor.");
}

// A handle the fake does not know and a window whose title cannot be read are both passed over, so
// the later readable window with the same process and title is found; process 0 matches nothing.
TEST_F(TargetResolution, FindWindowPassesOverUnreadableWindows) {
    auto nameless = fake::add_window({.pid = 20, .title = "Report", .title_fails = true});
    auto named = fake::add_window({.pid = 20, .title = "Report"});
    std::vector<platform::WindowHandle> windows = {platform::WindowHandle{0xdead}, nameless, named};
    auto found = lr::find_window_by_pid_and_title(windows, 20, "Report");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, named);
    EXPECT_FALSE(lr::find_window_by_pid_and_title(windows, 0, "Report"));
}

}  // namespace
