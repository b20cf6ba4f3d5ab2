// The target list against the fake desktop: the thumbnail arithmetic, the encodings, the
// preview wait and the scan's order and skips.
#include <gtest/gtest.h>

#include <future>

#include "local_recording/CaptureTargetJson.h"
#include "local_recording/CaptureTargets.h"
#include "platform/ImageEncoding.h"
#include "platform/fake/FakeCapture.h"
#include "platform/fake/FakeClock.h"
#include "support/Png.h"

namespace {

using namespace std::chrono_literals;
using app_lib::local_recording::CaptureTarget;
using app_lib::local_recording::MonitorSelection;
using app_lib::local_recording::WindowSelection;
namespace fake = platform::fake;
namespace lr = app_lib::local_recording;

// A w × h frame whose pixel (x, y) holds x and y in its colour bytes (16 bits each).
std::vector<std::uint8_t> coordinate_frame(std::uint32_t w, std::uint32_t h) {
    // Sizes are multiplied in size_t so large frames do not overflow 32-bit arithmetic.
    std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = pixels.data() + (std::size_t(y) * w + x) * 4;
            // The low byte comes first: pixel (300, 5) stores 44, 1, 5, 0.
            p[0] = std::uint8_t(x), p[1] = std::uint8_t(x >> 8), p[2] = std::uint8_t(y),
            p[3] = std::uint8_t(y >> 8);
        }
    return pixels;
}

// The source pixel that thumbnail pixel (x, y) was taken from.
std::pair<std::uint32_t, std::uint32_t> source_of(const lr::Image& image, std::uint32_t x,
                                                  std::uint32_t y) {
    // Reverses coordinate_frame: bytes 42, 0, 18, 0 give (42, 18).
    const std::uint8_t* p = image.bgra.data() + (std::size_t(y) * image.width + x) * 4;
    return {p[0] | (p[1] << 8), p[2] | (p[3] << 8)};
}

TEST(Thumbnail, SizeFollowsTheWidthLimitAndRoundsTheHeight) {
    struct Case {
        std::uint32_t w, h, want_w, want_h;
    };
    // The width is capped at 320, and the height is scaled to match but not truncated.
    // 1080·320/1921 ≈ 179.9 gives 180, 1000·320/333 ≈ 960.96 gives 961, and 2·320/3000 ≈ 0.21
    // still gives one row. Frames 320 wide or less keep their size.
    for (auto c : std::vector<Case>{{1920, 1080, 320, 180},
                                    {1921, 1080, 320, 180},
                                    {333, 1000, 320, 961},
                                    {3000, 2, 320, 1},
                                    {321, 1, 320, 1},
                                    {320, 200, 320, 200},
                                    {100, 50, 100, 50}}) {
        auto image = lr::make_thumbnail(coordinate_frame(c.w, c.h), c.w, c.h);
        EXPECT_EQ(image.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(image.height, c.want_h) << c.w << "x" << c.h;
        // The buffer holds exactly four bytes per output pixel.
        EXPECT_EQ(image.bgra.size(), std::size_t(c.want_w) * c.want_h * 4);
    }
}

TEST(Thumbnail, UnscaledFrameIsCopiedUnchanged) {
    auto frame = coordinate_frame(320, 200);
    // A frame no wider than the limit comes back byte for byte.
    EXPECT_EQ(lr::make_thumbnail(frame, 320, 200).bgra, frame);
}

TEST(Thumbnail, NearestSampleTakesFloorOfTheScaledCoordinates) {
    using Source = std::pair<std::uint32_t, std::uint32_t>;
    struct Case {
        std::uint32_t w, h, x, y;
        Source want;
    };
    // Integral scale 1/6; non-integral 320/333; a 2-pixel-high frame whose one output row is row 0.
    for (auto c : std::vector<Case>{{1920, 1080, 0, 0, {0, 0}},
                                    {1920, 1080, 319, 179, {1914, 1074}},
                                    {1920, 1080, 7, 3, {42, 18}},
                                    {333, 1000, 0, 0, {0, 0}},
                                    {333, 1000, 319, 100, {331, 104}},
                                    {333, 1000, 17, 500, {17, 520}},
                                    {3000, 2, 319, 0, {2990, 0}},
                                    {3000, 2, 1, 0, {9, 0}}}) {
        // Output pixel (x, y) samples source (floor(x·w/outW), floor(y·h/outH)). For 333×1000
        // scaled to 320×961, x 319 gives 319·333/320 ≈ 331.96, so 331, and y 100 gives
        // 100·1000/961 ≈ 104.06, so 104. For 3000×2, x 1 gives 9.375, so 9.
        auto image = lr::make_thumbnail(coordinate_frame(c.w, c.h), c.w, c.h);
        EXPECT_EQ(source_of(image, c.x, c.y), c.want)
            << c.w << "x" << c.h << " at " << c.x << "," << c.y;
    }
}

TEST(Thumbnail, SourcePixelsOutsideTheBufferStayZero) {
    auto frame = coordinate_frame(640, 4);
    // The thumbnail is 320×2, and its second row samples source row 2, which lies past the
    // shortened buffer.
    frame.resize(640 * 4 * 2);  // only the first two rows arrived
    auto image = lr::make_thumbnail(frame, 640, 4);
    ASSERT_EQ(image.height, 2u);
    EXPECT_EQ(source_of(image, 5, 0), (std::pair<std::uint32_t, std::uint32_t>{10, 0}));
    // Everything after the first thumbnail row is zero, so source bytes beyond the buffer are
    // treated as zero.
    EXPECT_TRUE(
        std::all_of(image.bgra.begin() + 320 * 4, image.bgra.end(), [](auto b) { return b == 0; }));
}

TEST(Encodings, Base64FollowsRfc4648) {
    // These are the standard test strings, plus two bytes whose encoding uses the + and /
    // characters and one = pad.
    const std::vector<std::pair<std::string, std::string>> vectors = {{"", ""},
                                                                      {"f", "Zg=="},
                                                                      {"fo", "Zm8="},
                                                                      {"foo", "Zm9v"},
                                                                      {"foob", "Zm9vYg=="},
                                                                      {"fooba", "Zm9vYmE="},
                                                                      {"foobar", "Zm9vYmFy"},
                                                                      {"\xfb\xff", "+/8="}};
    for (const auto& [plain, encoded] : vectors) {
        std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(platform::base64_encode(bytes), encoded);
    }
}

TEST(Encodings, PngKeepsThePixelsAndUndoesPremultipliedAlpha) {
    // Opaque blue, opaque red, half-transparent premultiplied grey, transparent.
    std::vector<std::uint8_t> bgra = {255, 0, 0, 255, 0, 0, 255, 255, 64, 64, 64, 128, 0, 0, 0, 0};
    // Input is BGRA with premultiplied alpha, and the test decoder packs pixels as 0xRRGGBBAA.
    auto png = platform::encode_png(bgra, 2, 2);
    ASSERT_TRUE(png) << png.error().text;
    auto image = testing_support::decode_png(*png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->at(0, 0), 0x0000FFFFu);
    EXPECT_EQ(image->at(1, 0), 0xFF0000FFu);
    // Grey 64 at alpha 128 is unpremultiplied to about 64·255/128 ≈ 127.5, which comes out as
    // 0x80.
    EXPECT_EQ(image->at(0, 1), 0x80808080u);
    EXPECT_EQ(image->at(1, 1), 0x00000000u);
    // A 3×2 size needs 24 bytes but only 16 are given, so encoding fails.
    EXPECT_FALSE(platform::encode_png(bgra, 3, 2));
}

// The scans here take the fake clock, so the preview waits are measured on it.
class TargetScan : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset_capture_desktop(); }
    void TearDown() override {
        EXPECT_TRUE(fake::wait_for_no_running_captures(5s));
        fake::reset_capture_desktop();
    }

    // Collects titles in list order, so a test can check order and skips at once.
    static std::vector<std::string> titles(const std::vector<CaptureTarget>& targets) {
        std::vector<std::string> out;
        for (const auto& t : targets) out.push_back(t.title);
        return out;
    }

    fake::FakeClock clock_;
};

TEST_F(TargetScan, ListsWindowsThenMonitorsAndSkipsWhatCannotBeShown) {
    // Of these windows, only Editor and the padded Notes should be listed. The rest are skipped
    // for a blank title, pid 0, a failing title read, being this process's own, being a tool
    // window, being hidden, giving no frame or giving an unreadable frame.
    fake::add_window({.pid = 10, .title = "Editor", .width = 640, .height = 480});
    fake::add_window({.pid = 11, .title = "   "});
    // Titles keep their surrounding spaces; only an all-blank title causes a skip.
    fake::add_window({.pid = 12, .title = "  Notes \t", .width = 200, .height = 100});
    fake::add_window({.pid = 0, .title = "No owner"});
    fake::add_window({.pid = 13, .title = "Unreadable", .title_fails = true});
    fake::add_window({.pid = fake::kOwnProcessId, .title = "Tavrix"});
    fake::add_window({.pid = 14, .title = "Palette", .tool = true});
    fake::add_window({.pid = 15, .title = "Hidden", .visible = false});
    auto silent = fake::add_window({.pid = 16, .title = "Silent"});
    fake::set_frames(silent, {.on_start = 0});
    auto broken = fake::add_window({.pid = 17, .title = "Broken"});
    fake::set_frames(broken, {.unreadable = true});
    // Monitors are numbered by their place in the monitor list, skipped ones included: left is 1,
    // right is 3 and nameless is 4, while gone and dark are left out. Right, given no friendly
    // name here, gets the numbered label. The explicit empty name on nameless stays empty.
    fake::add_monitor({.device_name = "left", .friendly_name = "Studio Display", .width = 960});
    fake::add_monitor({.device_name = "gone", .device_number_fails = true, .x = 960, .width = 10});
    fake::add_monitor({.device_name = "right", .x = 970, .width = 950});
    fake::add_monitor({.device_name = "nameless", .friendly_name = "", .x = 1920});
    auto dark = fake::add_monitor({.device_name = "dark", .x = 3840});
    fake::set_frames(dark, {.on_start = 0});

    // Elapsed time is read from the same fake clock the scan is given.
    auto start = clock_.now();
    auto targets = lr::scan_capture_targets(clock_);
    ASSERT_TRUE(targets) << targets.error().text;
    EXPECT_EQ(titles(*targets), (std::vector<std::string>{"Editor", "  Notes \t", "Studio Display",
                                                          "Монитор 3", ""}));
    EXPECT_EQ((*targets)[0].selection, lr::CaptureTargetSelection(WindowSelection{10, "Editor"}));
    EXPECT_EQ((*targets)[1].selection,
              lr::CaptureTargetSelection(WindowSelection{12, "  Notes \t"}));
    EXPECT_EQ((*targets)[2].selection, lr::CaptureTargetSelection(MonitorSelection{1}));
    EXPECT_EQ((*targets)[3].selection, lr::CaptureTargetSelection(MonitorSelection{3}));
    EXPECT_EQ((*targets)[4].selection, lr::CaptureTargetSelection(MonitorSelection{4}));
    // Three sources waited the whole 2 s: two gave no frame, one a frame that could not be read.
    EXPECT_GE(clock_.now() - start, 6s);
    // The upper bound shows that the sources which did give a frame added almost no waiting.
    EXPECT_LT(clock_.now() - start, 6s + 100ms);
}

TEST_F(TargetScan, ThumbnailsArePngDataUrlsOfTheScaledFrame) {
    fake::add_window({.pid = 10, .title = "Wide", .width = 640, .height = 480});
    fake::add_window({.pid = 11, .title = "Small", .width = 200, .height = 100});
    fake::add_monitor({.width = 1921, .height = 1080});
    auto targets = lr::scan_capture_targets(clock_);
    ASSERT_TRUE(targets);
    ASSERT_EQ(targets->size(), 3u);
    // 640×480 is halved to 320×240, and 200×100 fits and stays. 1921×1080 becomes 320×180 by the
    // height rule tested above.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{320, 240}, {200, 100}, {320, 180}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& url = (*targets)[i].thumbnail_data_url;
        EXPECT_TRUE(url.starts_with("data:image/png;base64,"));
        // The prefix is 22 characters, so the rest must be padded base64 in groups of four.
        EXPECT_EQ((url.size() - 22) % 4, 0u);
        auto image = testing_support::decode_png_data_url(url);
        ASSERT_TRUE(image) << i;
        EXPECT_EQ(std::pair(image->width, image->height), sizes[i]);
    }
    // Fake frame 0 of "Wide": pixel (x, y) is B 0, G x, R y; the thumbnail took (2x, 2y).
    auto wide = testing_support::decode_png_data_url((*targets)[0].thumbnail_data_url);
    // Source pixel (20, 40) gives R 40, G 20, B 0 and A 255, packed as 0x281400FF.
    EXPECT_EQ(wide->at(10, 20), 0x281400FFu);
}

TEST_F(TargetScan, NothingToShowIsAnEmptyList) {
    fake::add_window({.pid = fake::kOwnProcessId, .title = "Tavrix"});
    // Only this process's window exists, so the result is a successful empty list rather than an
    // error.
    auto targets = lr::scan_capture_targets(clock_);
    ASSERT_TRUE(targets);
    EXPECT_TRUE(targets->empty());
}

TEST_F(TargetScan, ListFailuresEndTheScan) {
    fake::add_window({.pid = 10, .title = "Editor"});
    fake::add_monitor({});
    // Each fail_next_ call affects only the following listing. The first scan fails at windows,
    // and the second lists windows and then fails at monitors.
    fake::fail_next_window_list("cannot read the client list");
    auto windows = lr::scan_capture_targets(clock_);
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().text, "не удалось перечислить окна: cannot read the client list");

    fake::fail_next_monitor_list("RandR is not available");
    auto monitors = lr::scan_capture_targets(clock_);
    ASSERT_FALSE(monitors);
    EXPECT_EQ(monitors.error().text, "не удалось перечислить мониторы: RandR is not available");
}

TEST_F(TargetScan, PreviewIsLeftOutWhenTheCaptureCannotStartOrStop) {
    auto window = fake::add_window({.pid = 10, .title = "Editor"});
    // A failed start is returned with its own text and no prefix.
    fake::fail_next_capture_start("the window is gone");
    auto failed = lr::grab_preview(window, clock_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "the window is gone");

    // With quit posts refused and no frame arriving, the preview cannot stop its capture and
    // yields no result.
    fake::refuse_quit_posts(true);
    fake::set_frames(window, {.on_start = 0});
    EXPECT_FALSE(lr::grab_preview(window, clock_));
    // Restored so the next preview can stop normally and return its one frame.
    fake::refuse_quit_posts(false);

    fake::set_frames(window, {.on_start = 1});
    EXPECT_TRUE(lr::grab_preview(window, clock_));
}

// Answers of the command, read back through a promise.
TEST_F(TargetScan, CommandRunsTheScanOnTheBlockingPoolAndListsWindowsThenMonitors) {
    fake::add_window({.pid = 10, .title = "Editor", .width = 4, .height = 2});
    fake::add_monitor({.width = 2, .height = 2});
    atrium::Runtime runtime;
    // The scan is called here without a clock and handed to run_scan_task, which runs it through
    // the runtime and returns its result.
    auto targets = lr::run_scan_task(runtime, [] { return lr::scan_capture_targets(); });
    ASSERT_TRUE(targets) << targets.error().text;
    std::string text;
    // The output is serialized and parsed back so members are checked by name rather than by exact
    // text.
    lr::write_capture_targets_json(text, *targets);
    auto got = atrium::Json::parse(text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["selection"],
              (atrium::Json{{"kind", "window"}, {"pid", 10}, {"title", "Editor"}}));
    EXPECT_EQ(got[0]["title"], "Editor");
    EXPECT_TRUE(
        got[0]["thumbnailDataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_EQ(got[1]["selection"], (atrium::Json{{"kind", "monitor"}, {"index", 1}}));
    // The monitor, added without a friendly name, gets the numbered label.
    EXPECT_EQ(got[1]["title"], "Монитор 1");
}

TEST_F(TargetScan, CommandAnswersScanErrorsAndTaskFailures) {
    struct Case {
        // Each case gives a scan function and the start and end its text must have; the middle of
        // a task-failure text is not checked.
        std::function<platform::Result<std::vector<CaptureTarget>>()> scan;
        std::string prefix, suffix;
    };
    // A returned error passes through unchanged. A thrown std::exception becomes a task-failure
    // text carrying its message, and any other thrown value gives the same text without a message.
    const std::vector<Case> cases = {
        {[] { return platform::fail("не удалось перечислить окна: x"); },
         "не удалось перечислить окна: x", ""},
        {[]() -> platform::Result<std::vector<CaptureTarget>> {
             throw std::runtime_error("bad frame");
         },
         "сбой задачи сканирования источников: task ", R"( panicked with message "bad frame")"},
        {[]() -> platform::Result<std::vector<CaptureTarget>> { throw 7; },
         "сбой задачи сканирования источников: task ", " panicked"},
    };
    atrium::Runtime runtime;
    // The same runtime runs every case, so a task that threw must leave it able to run the next
    // one.
    for (const auto& c : cases) {
        auto got = lr::run_scan_task(runtime, c.scan);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text.starts_with(c.prefix)) << got.error().text;
        EXPECT_TRUE(got.error().text.ends_with(c.suffix)) << got.error().text;
    }
}

}  // namespace
