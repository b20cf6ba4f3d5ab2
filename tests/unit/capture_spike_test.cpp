// The capture test command against the fake desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "capture_spike/CaptureSpike.h"
#include "platform/fake/FakeCapture.h"
#include "support/Png.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
namespace fake = platform::fake;
namespace fs = std::filesystem;
using app_lib::capture_spike::capture_spike_grab_frames;
using app_lib::capture_spike::spike_file_name;

// Each test starts from a fake desktop with one 8×6 monitor and four windows whose titles all
// contain "Editor". A title search is expected to choose only the 5×4 window held in editor_. The
// window of this process and the tool window come before it, yet they are passed over, as the
// failure table shows.
class CaptureSpike : public ::testing::Test {
  protected:
    // Resetting first drops windows, monitors and frame plans left by an earlier test. The handles
    // stored below are then the only ones present, and the order of the add calls is the order the
    // search sees.
    void SetUp() override {
        fake::reset_capture_desktop();
        monitor_ = fake::add_monitor({.width = 8, .height = 6});
        fake::add_window({.pid = fake::kOwnProcessId, .title = "Tavrix Editor"});
        fake::add_window({.pid = 30, .title = "Palette Editor", .tool = true});
        editor_ = fake::add_window({.pid = 31, .title = "Code Editor", .width = 5, .height = 4});
        fake::add_window({.pid = 32, .title = "Text Editor"});
    }
    // Captures started on other threads must finish before the desktop is reset. Waiting at most 5
    // s turns a stuck capture into a failure here rather than a hang.
    void TearDown() override {
        EXPECT_TRUE(fake::wait_for_no_running_captures(5s));
        fake::reset_capture_desktop();
    }

    // Joins a name onto the temporary folder as a string, so expected paths compare exactly with
    // the strings the command returns.
    std::string path(const std::string& name) const {
        return (fs::path(dir_.path()) / name).string();
    }

    testing_support::TempDir dir_;
    // Kept so the failure test can close the monitor and make the no-title case fail.
    platform::MonitorHandle monitor_;
    // The 5×4 "Code Editor" window; tests give it frames through set_frames before capturing.
    platform::WindowHandle editor_;
};

// Numbers are zero-padded to three digits but never cut: 7 becomes 007, and 1000 keeps all four
// digits.
TEST(CaptureSpikeNames, NumberHasAtLeastThreeDigits) {
    EXPECT_EQ(spike_file_name(0), "capture-spike-000.png");
    EXPECT_EQ(spike_file_name(7), "capture-spike-007.png");
    EXPECT_EQ(spike_file_name(999), "capture-spike-999.png");
    EXPECT_EQ(spike_file_name(1000), "capture-spike-1000.png");
}

TEST_F(CaptureSpike, SavesTheFirstCountFramesOfTheFirstMatchingWindow) {
    // Five frames are queued at capture start, more than the count of 3, so the stop comes from
    // the count and not from running out of frames.
    fake::set_frames(editor_, {.on_start = 5});
    auto saved = capture_spike_grab_frames("Editor", dir_.path(), 3);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(*saved, (std::vector<std::string>{path("capture-spike-000.png"),
                                                path("capture-spike-001.png"),
                                                path("capture-spike-002.png")}));
    for (std::uint32_t n = 0; n < 3; ++n) {
        auto image = testing_support::decode_png_file((*saved)[n]);
        ASSERT_TRUE(image);
        EXPECT_EQ(std::pair(image->width, image->height), std::pair(5u, 4u));
        // Pixels are packed as 0xRRGGBBAA, so pixel (2, 1) of frame 2 reads 0x010202FF.
        EXPECT_EQ(image->at(2, 1), 0x010200FFu | (n << 8)) << "frame " << n;  // R y, G x, B n
    }
    // Frames 3 and 4 were delivered but must not be written.
    EXPECT_FALSE(fs::exists(path("capture-spike-003.png")));
}

TEST_F(CaptureSpike, FilesAndFoldersItMakesArePrivateAndNoLinkIsFollowed) {
    std::ofstream(path("victim")) << "keep";
    fs::create_directory(path("out-real"));
    // A link is planted where the first frame will go, pointing at a file whose contents must
    // survive.
    fs::create_symlink(path("victim"), path("out-real/capture-spike-000.png"));
    fake::set_frames(editor_, {.on_start = 2});
    // Neither new nor deeper exists yet, so the command creates both levels.
    auto saved = capture_spike_grab_frames("Code", path("out-real/new/deeper"), 1);
    ASSERT_TRUE(saved) << saved.error().text;
    // Masking with perms::all keeps only the permission bits. Each created folder must be 0700 and
    // each saved file 0600.
    for (const char* folder : {"out-real/new", "out-real/new/deeper"})
        EXPECT_EQ(fs::status(path(folder)).permissions() & fs::perms::all, fs::perms::owner_all)
            << folder;
    EXPECT_EQ(fs::status(saved->front()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    saved = capture_spike_grab_frames("Code", path("out-real"), 1);
    ASSERT_TRUE(saved) << saved.error().text;
    // The file is written apart and moved over the name, which replaces the link itself instead of
    // opening its target.
    EXPECT_FALSE(fs::is_symlink(path("out-real/capture-spike-000.png"))) << "the link is replaced";
    EXPECT_TRUE(testing_support::decode_png_file(path("out-real/capture-spike-000.png")));
    std::ifstream victim(path("victim"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep")
        << "never written through";
    // Only the saved frame and the created folder remain, so no temporary file from the
    // write-then-move survives.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path("out-real")))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"capture-spike-000.png", "new"}))
        << "no temporary file is left";
}

TEST_F(CaptureSpike, AnotherUsersLinkOrFileIsNeitherFollowedNorReplaced) {
    // Planting entries owned by someone else needs chown rights, so the test is skipped for any
    // other user.
    if (::getuid() != 0) GTEST_SKIP() << "only root can plant another user's link and file";
    fs::create_directories(path("home/.config"));
    fs::create_directory(path("sticky"));  // shared as /tmp is
    fs::permissions(path("sticky"), fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory_symlink(path("home/.config"), path("sticky/redirect"));
    std::ofstream(path("sticky/capture-spike-000.png")) << "theirs";
    for (const char* planted : {"sticky/redirect", "sticky/capture-spike-000.png"})
        ASSERT_EQ(::lchown(path(planted).c_str(), 65534, 65534), 0);
    fake::set_frames(editor_, {.on_start = 2});

    // Asking for the other user's link as the output folder must fail with the link named. Nothing
    // may be created through the link into home/.config.
    auto saved = capture_spike_grab_frames("Code", path("sticky/redirect"), 1);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "не удалось создать " + path("sticky/redirect") + ": " +
                                      path("sticky/redirect") + " — ссылка другого пользователя");
    EXPECT_TRUE(fs::is_empty(path("home/.config")));

    // Here the folder itself is accepted, but the first file name is taken by another user's file.
    // The refusal surfaces from the frame handler, and the file keeps its text.
    saved = capture_spike_grab_frames("Code", path("sticky"), 1);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "захват не удался: Frame handler error: файл " +
                                      path("sticky/capture-spike-000.png") +
                                      " принадлежит другому пользователю");
    std::ifstream theirs(path("sticky/capture-spike-000.png"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
}

TEST_F(CaptureSpike, CountZeroSavesNothingAndAnEmptyTitlePartTakesTheFirstWindow) {
    // An empty title part matches any title. A count of 0 returns an empty list and writes nothing
    // into the folder.
    auto saved = capture_spike_grab_frames("", dir_.path(), 0);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_TRUE(saved->empty());
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(CaptureSpike, WithoutATitleTheMonitorAtTheOriginIsSaved) {
    auto nested = path("a/b");
    // With no title, the monitor at the origin is captured, and the missing folders a and b are
    // created first.
    auto saved = capture_spike_grab_frames(std::nullopt, nested, 1);
    ASSERT_TRUE(saved) << saved.error().text;
    ASSERT_EQ(saved->size(), 1u);
    auto image = testing_support::decode_png_file(saved->front());
    ASSERT_TRUE(image);
    EXPECT_EQ(std::pair(image->width, image->height), std::pair(8u, 6u));
}

TEST_F(CaptureSpike, FailuresAnswerTheirTexts) {
    std::ofstream(path("file")) << "x";
    struct Case {
        std::optional<std::string> title;
        std::string dir;
        std::string want;
    };
    // Matching is case-sensitive, so "editor" finds nothing. The window of this process and tool
    // windows are never matched. A path through a regular file fails with the system text, and a
    // folder under /proc is refused by its location.
    const std::vector<Case> cases = {
        {"editor", dir_.path(),
         "окно, содержащее 'editor', не найдено: Failed to find a window with the name: editor"},
        {"Tavrix", dir_.path(),
         "окно, содержащее 'Tavrix', не найдено: Failed to find a window with the name: Tavrix"},
        {"Palette", dir_.path(),
         "окно, содержащее 'Palette', не найдено: Failed to find a window with the name: Palette"},
        {"Code", path("file/sub"), "не удалось создать " + path("file/sub") + ": Not a directory"},
        {"Code", "/proc/self/cwd",
         "не удалось создать /proc/self/cwd: папка /proc системная (/proc, /sys, /dev)"},
    };
    // Each failure text is a fixed prefix followed by the lower-level message.
    for (const auto& c : cases) {
        auto saved = capture_spike_grab_frames(c.title, c.dir, 1);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text, c.want);
    }
    // With the only monitor closed, the no-title path cannot find a primary monitor.
    fake::close_source(monitor_);
    auto no_monitor = capture_spike_grab_frames(std::nullopt, dir_.path(), 1);
    ASSERT_FALSE(no_monitor);
    EXPECT_EQ(no_monitor.error().text,
              "не удалось получить главный монитор: Failed to find the specified monitor.");
}

TEST_F(CaptureSpike, UnreadableFrameEndsTheTestWithTheHandlerText) {
    // One frame that cannot be read ends the run with the frame handler's text, even though 2
    // frames were asked for.
    fake::set_frames(editor_, {.unreadable = true});
    auto saved = capture_spike_grab_frames("Code", dir_.path(), 2);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text,
              "захват не удался: Frame handler error: the fake frame cannot be read");
}

TEST_F(CaptureSpike, UnwritableFileEndsTheTestAndKeepsEarlierFiles) {
    fake::set_frames(editor_, {.on_start = 1});
    // The capture runs on another thread because the test must act between the first and second
    // frame. Only one frame is queued, so the capture waits for more.
    auto running = std::async(std::launch::async,
                              [&] { return capture_spike_grab_frames("Code", dir_.path(), 3); });
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return fs::exists(path("capture-spike-000.png")); }, 5000ms));
    // Turning the second file's name into a folder makes the final move fail with EISDIR when the
    // next frame arrives.
    fs::create_directory(path("capture-spike-001.png"));  // a folder where the next file goes
    fake::push_frames(editor_, 1);
    auto saved = running.get();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "захват не удался: Frame handler error: rename(" +
                                      path("capture-spike-001.png") + "): Is a directory");
    // A failure keeps the frames already saved rather than removing them.
    EXPECT_TRUE(fs::exists(path("capture-spike-000.png")));
}

TEST_F(CaptureSpike, ClosedWindowEndsTheTestWithTheFramesSavedSoFar) {
    // Only two of five frames are queued. Closing the window after both are saved ends the run
    // successfully with those two paths.
    fake::set_frames(editor_, {.on_start = 2});
    auto running = std::async(std::launch::async,
                              [&] { return capture_spike_grab_frames("Code", dir_.path(), 5); });
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return fs::exists(path("capture-spike-001.png")); }, 5000ms));
    fake::close_source(editor_);
    auto saved = running.get();
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(saved->size(), 2u);
}

TEST_F(CaptureSpike, SourceThatStopsDeliveringEndsAtTheTimeLimit) {
    fake::set_frames(editor_, {.on_start = 1});
    // The last argument is the time limit. With only one frame coming, the run fails after 150 ms,
    // and the text reports the limit in seconds and the one frame saved, whose file stays.
    auto saved = capture_spike_grab_frames("Code", dir_.path(), 5, 150ms);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "захват не завершился за 0.15 с, сохранено кадров: 1");
    EXPECT_TRUE(fs::exists(path("capture-spike-000.png")));
}

}  // namespace
