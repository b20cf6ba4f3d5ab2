// Local recording against the fake desktop, the fake sidecar, the fake audio pipes and the
// scripted loopback sound: the encoder's command line and picture, the ticker's grid, the encoder's
// events, finalize and its bounds, the audio pipes and their silence, the loopback start, and the
// commands with their failures and what each failure leaves in the state.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "AppFixture.h"
#include "atrium/Log.h"
#include "audio_capture/AudioPipeServer.h"
#include "audio_capture/SystemAudioCapture.h"
#include "local_recording/EncoderPicture.h"
#include "local_recording/FfmpegArgs.h"
#include "local_recording/LocalRecording.h"
#include "local_recording/RecordingCapture.h"
#include "platform/fake/FakeAudioPipe.h"
#include "platform/fake/FakeCapture.h"
#include "platform/fake/FakeChildProcess.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeDesktopOpen.h"
#include "platform/fake/FakeLoopbackAudio.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using app_lib::local_recording::AudioInput;
using app_lib::local_recording::LocalRecordingState;
using app_lib::local_recording::LocalRecordingStatus;
using app_lib::local_recording::RecordingQuality;
using app_lib::local_recording::WindowSelection;
using testing_support::TempDir;
using testing_support::wait_until;
using Args = std::vector<std::string>;
namespace fake = platform::fake;
namespace lr = app_lib::local_recording;
namespace ac = app_lib::audio_capture;

// The microphone input's path, sample rate and channel count: mono, at 48000 Hz. kSystem is the
// stereo system-sound input. They appear in the encoder's list as "-ar 48000 -ac 1" before "-i"
// and the path.
const AudioInput kMic{"/run/p/tavrix-mic-7", 48000, 1};
const AudioInput kSystem{"/run/p/tavrix-system-audio-7", 48000, 2};

// A stop, waited for until its finisher answers.
platform::Result<void> stop_and_wait(LocalRecordingState& state) {
    // The finisher may answer on another thread; the promise hands the result back, and get()
    // blocks this thread until it does.
    std::promise<platform::Result<void>> answered;
    lr::stop_local_recording(
        state, [&](platform::Result<void> stopped) { answered.set_value(std::move(stopped)); });
    return answered.get_future().get();
}

// Returns the text of every record containing part, in the order logged.
std::vector<std::string> texts(const atrium::log::CapturingSink& sink, std::string_view part) {
    std::vector<std::string> out;
    for (const auto& record : sink.matching(part)) out.push_back(record.text);
    return out;
}

// start_local_recording's answer, waited for.
platform::Result<void> start_recording(const atrium::AppHandle& app, RecordingQuality quality,
                                       std::optional<std::string> folder,
                                       std::optional<lr::CaptureTargetSelection> target, bool mic,
                                       bool system, LocalRecordingState& state) {
    // The start answers through its callback, possibly on another thread. The channel carries the
    // answer back, and the 30-second bound turns a start that never answers into a failure.
    auto [tx, rx] = platform::mpsc::channel<platform::Result<void>>();
    lr::start_local_recording(app, quality, std::move(folder), std::move(target), mic, system,
                              state, [tx = std::move(tx)](platform::Result<void> started) {
                                  (void)tx.send(std::move(started));
                              });
    auto answer = rx.receive_for(std::chrono::seconds(30));
    if (!answer) return platform::fail("the start did not answer");
    return std::move(*answer);
}

// ---- The encoder's command line ----------------------------------------------------------

TEST(FfmpegArgs, TheWindowsListForAMicrophoneOnlyRecordingReadsExactlyAsDocumented) {
    // The video comes on stdin as matroska ("-i -"), and the microphone as raw s16le from its
    // pipe. The two maps take video from input 0 and sound from input 1, and the Windows H.264
    // encoder with Balanced's 2500k closes the list.
    EXPECT_EQ(lr::build_ffmpeg_args(RecordingQuality::Balanced, "C:\\out.mp4", kMic, std::nullopt,
                                    platform::windows_h264_encoder()),
              (Args{"-y",    "-probesize", "32",         "-f",   "matroska", "-i",
                    "-",     "-probesize", "32",         "-f",   "s16le",    "-ar",
                    "48000", "-ac",        "1",          "-i",   kMic.path,  "-map",
                    "0:v",   "-map",       "1:a",        "-c:a", "aac",      "-b:a",
                    "128k",  "-fps_mode",  "vfr",        "-c:v", "h264_mf",  "-b:v",
                    "2500k", "-movflags",  "+faststart", "-f",   "mp4",      "C:\\out.mp4"}));
}

// Worked lengths: 7 arguments for the stdin input, 10 for each sound input and 11 for the closing
// video part. No sound adds "-an", for 19. One input adds 4 for the maps and 4 for the audio codec
// and rate, for 36. Two inputs add the mix graph's 2, for 48.
TEST(FfmpegArgs, EachQualityAndAudioCombinationHasItsRatesLengthAndMapping) {
    struct Case {
        RecordingQuality quality;
        std::optional<AudioInput> mic, system;
        std::size_t length;
        const char* video_rate;
        const char* audio_rate;  // null: no audio
        const char* mapped;      // the "-map" of the audio, or null
    };
    for (const Case& c :
         {Case{RecordingQuality::Compact, {}, {}, 19, "1500k", nullptr, nullptr},
          Case{RecordingQuality::Balanced, kMic, {}, 36, "2500k", "128k", "1:a"},
          Case{RecordingQuality::Quality, {}, kSystem, 36, "4000k", "192k", "1:a"},
          Case{RecordingQuality::Compact, kMic, kSystem, 48, "1500k", "96k", "[aout]"}}) {
        SCOPED_TRACE(c.length);
        auto args = lr::build_ffmpeg_args(c.quality, "/out dir/a b.mp4", c.mic, c.system,
                                          platform::windows_h264_encoder());
        ASSERT_EQ(args.size(), c.length);
        EXPECT_EQ(args.front(), "-y");
        EXPECT_EQ(Args(args.end() - 11, args.end()),
                  (Args{"-fps_mode", "vfr", "-c:v", "h264_mf", "-b:v", c.video_rate, "-movflags",
                        "+faststart", "-f", "mp4", "/out dir/a b.mp4"}));
        auto at = [&](const std::string& a) { return std::find(args.begin(), args.end(), a); };
        if (!c.audio_rate) {
            // Index 7 is the first argument after the seven of the stdin input.
            EXPECT_EQ(args[7], "-an");
            EXPECT_EQ(at("-map"), args.end());
            continue;
        }
        EXPECT_EQ(*(at("-b:a") + 1), c.audio_rate);
        // The first "-map" is the video's "0:v", so three places on stands the audio's map.
        EXPECT_EQ(*(at("-map") + 3), c.mapped);
        if (c.mic && c.system) {
            const auto graph = *(at("-filter_complex") + 1);
            EXPECT_EQ(graph, "[1:a][2:a]amix=inputs=2:duration=longest:dropout_transition=0[aout]");
            EXPECT_EQ(graph.size(), 67u);
            // Index 16 is the path after the first sound input's nine leading arguments, 7 to 15.
            // The second input fills 17 to 26, its path last.
            EXPECT_EQ(args[16], kMic.path) << "the microphone is input 1";
            EXPECT_EQ(args[26], kSystem.path);
        }
    }
}

TEST(FfmpegArgs, TheLinuxListFeedsX264TheClientsTimedPicturesWithItsOptionsBeforeTheBitRate) {
    auto args = lr::build_ffmpeg_args(RecordingQuality::Balanced, "/o.mp4", std::nullopt,
                                      std::nullopt, platform::linux_h264_encoder());
    // x264 gets "-preset ultrafast" before "-b:v". With no sound input, the list goes straight
    // from "-an" to the video options.
    EXPECT_EQ(Args(args.begin(), args.begin() + 7),
              (Args{"-y", "-probesize", "32", "-f", "matroska", "-i", "-"}));
    EXPECT_EQ(Args(args.begin() + 7, args.end()),
              (Args{"-an", "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast", "-b:v",
                    "2500k", "-movflags", "+faststart", "-f", "mp4", "/o.mp4"}));
}

// ---- The encoder's picture -------------------------------------------------------------------

struct Rgb {
    std::uint8_t r, g, b;
};

// BT.601 limited range, as the encoder's 4:2:0 input is read.
std::array<int, 3> bt601(Rgb c) {
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    return {static_cast<int>(std::lround(16 + 65.481 * r + 128.553 * g + 24.966 * b)),
            static_cast<int>(std::lround(128 - 37.797 * r - 74.203 * g + 112.0 * b)),
            static_cast<int>(std::lround(128 + 112.0 * r - 93.786 * g - 18.214 * b))};
}

TEST(EncoderPicture, EachColourBlockComesOutAsItsBt601ValuesWhateverThePitchAndAnOddEdge) {
    const std::vector<Rgb> colours{{255, 255, 255}, {0, 0, 0},   {255, 0, 0},
                                   {0, 255, 0},     {0, 0, 255}, {0x33, 0x66, 0xaa}};
    // Each colour fills a 2x2 block, exactly one chroma sample in 4:2:0, so every block must come
    // out as its own pure values; the picture is 12x2 in all.
    const std::uint32_t width = 2 * static_cast<std::uint32_t>(colours.size()), height = 2;
    struct Layout {
        const char* name;
        std::uint32_t extra;  // an odd last column and row, white, that the picture leaves out
        std::size_t padding;  // bytes after each row, 0xEE
    };
    for (const Layout& layout : {Layout{"packed", 0, 0}, Layout{"wider pitch", 0, 12},
                                 Layout{"odd size, wider pitch", 1, 8}}) {
        SCOPED_TRACE(layout.name);
        const std::uint32_t source_width = width + layout.extra;
        const std::size_t pitch = source_width * 4 + layout.padding;
        // Padding bytes keep 0xEE, so any read of the padding would show in the values checked
        // below.
        std::vector<std::uint8_t> mapping(pitch * (height + layout.extra), 0xee);
        for (std::uint32_t y = 0; y < height + layout.extra; ++y)
            for (std::uint32_t x = 0; x < source_width; ++x) {
                const bool edge = x >= width || y >= height;
                const Rgb c = edge ? Rgb{255, 255, 255} : colours[x / 2];
                std::uint8_t* pixel = &mapping[y * pitch + x * 4];
                // The source is BGRA in memory: blue first, alpha last.
                pixel[0] = c.b, pixel[1] = c.g, pixel[2] = c.r, pixel[3] = 0xff;
            }
        const platform::Frame frame(source_width, height + layout.extra, mapping, pitch);
        lr::PictureBytes bytes;
        auto converted = lr::encoder_picture(frame, platform::RawVideoFormat::I420, bytes);
        ASSERT_TRUE(converted) << converted.error().text;
        // 12x2 luma bytes plus two 6x1 chroma planes gives 24 + 6 + 6 = 36, with or without the
        // odd edge.
        ASSERT_EQ(bytes.size(), width * height * 3 / 2);
        // The planes follow each other: Y, then U, then V, each chroma plane a quarter the size of
        // the luma.
        const std::uint8_t* u = bytes.data() + width * height;
        const std::uint8_t* v = u + width * height / 4;
        for (std::size_t i = 0; i < colours.size(); ++i) {
            SCOPED_TRACE(i);
            const auto expected = bt601(colours[i]);
            // These are the four luma samples of block i: columns 2i and 2i+1, in both rows.
            for (std::size_t at : {2 * i, 2 * i + 1, width + 2 * i, width + 2 * i + 1})
                EXPECT_NEAR(bytes[at], expected[0], 1);
            EXPECT_NEAR(u[i], expected[1], 1);
            EXPECT_NEAR(v[i], expected[2], 1);
        }
    }
}

TEST(EncoderPicture, TheSizeIsTheSourcesOrItsEvenPartAndASourceWithNoneIsRefused) {
    using platform::RawVideoFormat;
    struct Case {
        RawVideoFormat format;
        std::uint32_t width, height;
        lr::PictureSize size;  // {0, 0}: refused
    };
    // BGRA keeps any size. I420 drops an odd last row or column, so 301x201 becomes 300x200, and a
    // source under 2 pixels in either direction has nothing left and is refused.
    for (const Case& c :
         {Case{RawVideoFormat::Bgra, 301, 201, {301, 201}},
          Case{RawVideoFormat::Bgra, 1, 1, {1, 1}},
          Case{RawVideoFormat::I420, 301, 201, {300, 200}},
          Case{RawVideoFormat::I420, 2, 2, {2, 2}}, Case{RawVideoFormat::I420, 1, 1, {}},
          Case{RawVideoFormat::I420, 1, 600, {}}, Case{RawVideoFormat::I420, 800, 1, {}}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto size = lr::picture_size(c.format, c.width, c.height);
        if (c.size.width == 0) {
            ASSERT_FALSE(size);
            // The refusal's text names the source's own size.
            EXPECT_EQ(size.error().text, "источник " + std::to_string(c.width) + "x" +
                                             std::to_string(c.height) +
                                             " слишком мал для записи: нужно хотя бы 2x2 пикселей");
        } else {
            ASSERT_TRUE(size);
            EXPECT_EQ(*size, c.size);
        }
    }
}

TEST(EncoderPicture, AFileHasItsSourcesSizeUpToTheLimitAndALargerSourceIsScaledDownToIt) {
    struct Case {
        std::uint32_t width, height;
        lr::PictureSize file;
    };
    // Worked: 7680x4320 halves to 3840x2160. 5121x2881 is scaled by 2160/2881, giving 3839.4 wide,
    // taken down to the even 3838. A portrait source keeps its orientation.
    for (const Case& c : {Case{1920, 1080, {1920, 1080}}, Case{3840, 2160, {3840, 2160}},
                          Case{7680, 4320, {3840, 2160}}, Case{5120, 2880, {3840, 2160}},
                          Case{4320, 7680, {2160, 3840}}, Case{5121, 2881, {3838, 2160}}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto file = lr::file_picture_size(platform::RawVideoFormat::I420, c.width, c.height);
        ASSERT_TRUE(file);
        EXPECT_EQ(*file, c.file);
        EXPECT_LE(std::uint64_t(file->width) * file->height, lr::kMaxFilePixels);
    }
}

// A monitor that changed its mode: its frames are fitted into the file's pictures, aspect kept,
// centred on even rows and columns, and black (BT.601: Y 16, U and V 128) where they do not fill.
TEST(EncoderPicture, AFrameOfAnotherSizeIsFittedWithItsAspectKeptAndBlackBars) {
    using platform::RawVideoFormat;
    struct Case {
        lr::PictureSize file;
        std::uint32_t width, height;
        lr::FittedRect rect;
    };
    // Worked: 1280x720 into 1024x768 scales by 0.8 to 1024x576, leaving (768 - 576) / 2 = 96 rows
    // above. 768x1024 scales by 0.75 to 576x768, leaving 224 columns at the left. 1023x767 fills
    // the whole file. 8x2 into 8x8 would start at row 3, taken down to the even row 2.
    for (const Case& c :
         {Case{{1024, 768}, 1280, 720, {0, 96, 1024, 576}},
          Case{{1024, 768}, 768, 1024, {224, 0, 576, 768}},
          Case{{1024, 768}, 800, 600, {0, 0, 1024, 768}},
          Case{{1024, 768}, 1023, 767, {0, 0, 1024, 768}}, Case{{8, 8}, 8, 2, {0, 2, 8, 2}}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(lr::fitted_rect(RawVideoFormat::I420, c.file, c.width, c.height), c.rect);
    }

    // 8x2 red into 8x8: rows 2 and 3 red, the rest black.
    std::vector<std::uint8_t> red(8 * 2 * 4);
    // Only the red and alpha bytes are set; blue and green stay 0.
    for (std::size_t i = 0; i < red.size(); i += 4) red[i + 2] = 0xff, red[i + 3] = 0xff;
    lr::PictureBytes out, scratch;
    auto fitted = lr::fitted_encoder_picture(platform::Frame(8, 2, red, 8 * 4),
                                             RawVideoFormat::I420, {8, 8}, out, scratch);
    ASSERT_TRUE(fitted) << fitted.error().text;
    // The output holds 64 luma bytes, then 16 of U at offset 64 and 16 of V at offset 80.
    ASSERT_EQ(out.size(), 8u * 8 * 3 / 2);
    const auto expected = bt601({255, 0, 0});
    for (std::uint32_t y = 0; y < 8; ++y) {
        const bool inside = y == 2 || y == 3;
        for (std::uint32_t x = 0; x < 8; ++x)
            EXPECT_NEAR(out[y * 8 + x], inside ? expected[0] : 16, 1);
        // Chroma has one row per two luma rows, so rows 2 and 3 share chroma row 1.
        if (y % 2 == 0)
            for (std::uint32_t x = 0; x < 4; ++x) {
                EXPECT_NEAR(out[64 + (y / 2) * 4 + x], inside ? expected[1] : 128, 1);
                EXPECT_NEAR(out[80 + (y / 2) * 4 + x], inside ? expected[2] : 128, 1);
            }
    }
}

// ---- The ticker ------------------------------------------------------------------------------

// A clock that moves only when slept on, or when the test moves it.
class StepClock final : public platform::Clock {
  public:
    TimePoint now() const override { return now_; }
    void sleep_for(std::chrono::nanoseconds d) override {
        now_ += d;
        ++sleeps;
        if (on_sleep) on_sleep();
    }
    // Starts an hour past the epoch, so a stop set to 1 ns, as one test does, lies before the
    // origin.
    TimePoint now_{std::chrono::hours(1)};
    // Counted so tests can tell owed ticks written back to back from ticks that waited.
    int sleeps = 0;
    // Runs after every sleep; tests use it to set the stop or put a picture at a chosen moment of
    // the grid.
    std::function<void()> on_sleep;
};

lr::PictureBytes pixels_of(std::uint8_t value) {
    // Four bytes, the picture size the TickFrames below are built for.
    return lr::PictureBytes(4, value);
}

std::int64_t ns_of(platform::Clock::TimePoint at) {
    return at.time_since_epoch().count();
}

// A ticker of four-byte pictures on a clock that moves only when slept on or written to; the
// grid starts where the clock does, with a picture of value 1.
struct TickerRun {
    TickerRun() { frames.put(pixels_of(1), origin); }
    StepClock clock;
    const platform::Clock::TimePoint origin = clock.now();
    // 0 means no stop yet; tests set it to the steady-clock nanoseconds of the stop.
    lr::TickerStop stop{0};
    // The grid starts at origin, with one tick every kFrameInterval.
    lr::TickFrames frames{origin, lr::kFrameInterval, 4};
    std::vector<std::chrono::nanoseconds> written_at;
    std::vector<std::uint8_t> shown;  // the first byte of each picture written
    std::vector<std::int64_t> ticks;  // the tick of each
    // Passed on to run_ticker. A nonzero value gives a picture that long to arrive after its tick
    // is due.
    std::chrono::nanoseconds picture_wait{};
    std::int64_t passed_over = 0;
    bool skip_repeats = false;

    // The write callback records the moment relative to origin, the picture's first byte and the
    // tick, then runs after_write, where tests move the clock or set the stop. The number of
    // pictures written is returned.
    std::int64_t run(const std::function<void()>& after_write = {}) {
        return lr::run_ticker(
                   [&](std::int64_t tick,
                       std::span<const std::uint8_t> bytes) -> platform::Result<void> {
                       written_at.push_back(clock.now() - origin);
                       shown.push_back(bytes[0]);
                       ticks.push_back(tick);
                       if (after_write) after_write();
                       return {};
                   },
                   stop, frames, lr::kFrameInterval, clock, origin, picture_wait,
                   [&](std::int64_t passed, std::int64_t) { passed_over = passed; }, skip_repeats)
            .written;
    }
};

TEST(Ticker, EachTickIsWrittenHalfAnIntervalAfterItsTimeAndABlockedWriteIsFollowedByTheDueOnes) {
    TickerRun run;
    const auto I = lr::kFrameInterval;
    const std::int64_t written = run.run([&] {
        if (run.written_at.size() == 3) run.clock.now_ += I * 9 / 2;  // a blocked write
        if (run.written_at.size() == 10) run.stop = ns_of(run.clock.now());
    });
    const auto at = [&](int n) { return n * I + I / 2; };
    const auto blocked = at(2) + I * 9 / 2;  // 7 I
    EXPECT_EQ(run.written_at,
              (std::vector<std::chrono::nanoseconds>{at(0), at(1), at(2), blocked, blocked, blocked,
                                                     blocked, at(7), at(8), at(9)}))
        << "every deadline passed got its picture";
    // There is one sleep before each of ticks 0, 1, 2, 7, 8 and 9; the four owed ticks took none.
    EXPECT_EQ(run.clock.sleeps, 6);
    EXPECT_EQ(written, 10);
}

TEST(Ticker, TheStopWritesEveryTickOwedUpToItsNearestTickEvenBehindABlockedWrite) {
    const auto I = lr::kFrameInterval;
    struct Case {
        const char* name;
        std::chrono::nanoseconds stop;     // after the origin
        std::chrono::nanoseconds blocked;  // the third write blocks until then (0: it does not)
        std::int64_t ticks;
        // After this many writes the stop is moved back before the origin, as finalize does
        // when the owed ticks take longer than its bound (0: never).
        std::size_t cut_after = 0;
    };
    for (const Case& c : {Case{"just before a tick's middle", I * 104 / 10, {}, 10},
                          Case{"just after it", I * 106 / 10, {}, 11},
                          Case{"before tick 0 is due: tick 0 still", I / 10, {}, 1},
                          Case{"while the encoder holds a write", I * 122 / 10, 20 * I, 12},
                          Case{"cut short while it catches up", I * 122 / 10, 20 * I, 6, 6}}) {
        SCOPED_TRACE(c.name);
        TickerRun run;
        const auto stop_at = run.origin + c.stop;
        // Records the stop's own time, not the later moment at which the clock was seen past it,
        // as a real stop request would.
        auto stop_once_past = [&] {
            if (run.stop == 0 && run.clock.now() >= stop_at) run.stop = ns_of(stop_at);
        };
        run.clock.on_sleep = stop_once_past;
        int sleeps_before_stop = -1;
        const std::int64_t written = run.run([&] {
            if (c.blocked.count() != 0 && run.written_at.size() == 3) {
                // The held write ends at c.blocked, by which time the stop may already be due.
                run.clock.now_ = run.origin + c.blocked;
                stop_once_past();
                // From here on, every owed tick must be written without another sleep.
                sleeps_before_stop = run.clock.sleeps;
            }
            if (c.cut_after != 0 && run.written_at.size() == c.cut_after) run.stop = 1;
        });
        EXPECT_EQ(written, c.ticks);
        EXPECT_EQ(run.written_at.size(), static_cast<std::size_t>(c.ticks));
        if (sleeps_before_stop >= 0) {
            EXPECT_EQ(run.clock.sleeps, sleeps_before_stop) << "owed ticks go back to back";
        }
    }
}

// An encoder that takes a picture in two ticks' time, fed a new picture at every tick: the
// ticker stays within kThinAfter (and the write in progress) of its grid by passing over the ticks
// gone, and the file still reaches the stop's tick, within kOwedAtStop of the stop however many
// ticks were owed.
TEST(Ticker, BehindAnEncoderThatDoesNotKeepUpTicksArePassedOverAndTheFileReachesTheStop) {
    TickerRun run;
    const auto I = lr::kFrameInterval;
    run.picture_wait = 9 * I;  // the recording's wait: owes nine ticks at the stop
    std::optional<std::size_t> writes_at_stop;
    std::chrono::nanoseconds stopped_at{};
    run.run([&] {
        // Each write takes two intervals and puts a fresh picture stamped at its end, so the
        // encoder falls further behind at every tick.
        run.clock.now_ += 2 * I;
        run.frames.put(pixels_of(static_cast<std::uint8_t>(run.written_at.size())),
                       run.clock.now());
        if (run.written_at.size() == 300) {
            run.stop = ns_of(run.clock.now());
            stopped_at = run.clock.now() - run.origin;
            writes_at_stop = run.written_at.size();
        }
    });
    ASSERT_TRUE(writes_at_stop);
    for (std::size_t i = 0; i < *writes_at_stop; ++i)
        ASSERT_LE(run.written_at[i] - (run.ticks[i] * I + I / 2 + run.picture_wait),
                  lr::kThinAfter + 2 * I)
            << "write " << i << " of tick " << run.ticks[i];
    EXPECT_TRUE(std::ranges::is_sorted(run.ticks));
    EXPECT_EQ(run.ticks.back(), lr::ticks_before_stop(run.origin, run.origin + stopped_at, I) - 1)
        << "the picture reaches the stop";
    EXPECT_GT(run.passed_over, 0);
    // Every tick up to the last is either written or passed over, none of them both.
    EXPECT_EQ(run.passed_over + static_cast<std::int64_t>(run.ticks.size()), run.ticks.back() + 1);
    EXPECT_LE(run.written_at.back() - stopped_at, lr::kOwedAtStop + 4 * I);
}

// The encoder shifts a file whose first picture is late to begin with it, and its sound would
// no longer match: a ticker that starts beyond the bound still writes tick 0 first.
TEST(Ticker, ATickerThatStartsFarBehindStillBeginsAtTickZero) {
    TickerRun run;
    // The ticker starts two kThinAfter behind its grid, past the bound beyond which ticks are
    // passed over.
    run.clock.now_ += 2 * lr::kThinAfter;
    run.run([&] {
        if (run.ticks.size() == 2) run.stop = ns_of(run.clock.now());
    });
    ASSERT_GE(run.ticks.size(), 2u);
    EXPECT_EQ(run.ticks[0], 0);
    EXPECT_GT(run.ticks[1], 1) << "the ticks gone after it are passed over";
}

// Where no new picture came, the one written before stands: a still screen costs the encoder
// nothing, and the last tick owed at the stop is written all the same, so that the file lasts.
TEST(Ticker, RepeatsAreNotWrittenButTheLastTickOwedIs) {
    TickerRun run;
    run.skip_repeats = true;
    const auto I = lr::kFrameInterval;
    int sleeps = 0;
    // The fourth sleep puts picture 2 and the twelfth sets the stop. With repeats skipped, only
    // the new picture's tick and the last owed tick are written after tick 0.
    run.clock.on_sleep = [&] {
        ++sleeps;
        if (sleeps == 4) run.frames.put(pixels_of(2), run.clock.now());
        if (sleeps == 12) run.stop = ns_of(run.clock.now());
    };
    run.run();
    // 1 at tick 0, 2 when it arrives, and 2 again for the last tick owed at the stop.
    EXPECT_EQ(run.shown, (std::vector<std::uint8_t>{1, 2, 2}));
    EXPECT_EQ(run.ticks.back(), lr::ticks_before_stop(run.origin, run.origin + 12 * I, I) - 1);
}

TEST(Ticker, APictureStillConvertingWhenItsTickIsDueShowsThereWithinTheWait) {
    TickerRun run;
    const auto I = lr::kFrameInterval;
    run.picture_wait = 3 * I;
    run.run([&] {
        // Tick 0 is written at 3.5 I; only now is tick 1's picture, captured at 1.1 I, put.
        if (run.shown.size() == 1) run.frames.put(pixels_of(2), run.origin + I * 11 / 10);
        if (run.shown.size() == 3) run.stop = ns_of(run.clock.now());
    });
    EXPECT_EQ(run.written_at.at(0), I / 2 + 3 * I);
    EXPECT_EQ(run.shown.at(1), 2);
}

TEST(Ticker, AFailedWriteEndsItWithAWarning) {
    atrium::log::ScopedCapture logs;
    TickerRun run;
    // Only the required arguments are given: the stop, the frames, the interval, the clock and the
    // origin. The write fails every time.
    const std::int64_t written =
        lr::run_ticker([&](std::int64_t,
                           std::span<const std::uint8_t>) { return platform::fail("Broken pipe"); },
                       run.stop, run.frames, lr::kFrameInterval, run.clock, run.origin)
            .written;
    // The first write fails, so nothing counts as written.
    EXPECT_EQ(written, 0);
    EXPECT_EQ(texts(logs.sink(), "stdin write failed"),
              std::vector<std::string>{"local recording: ffmpeg stdin write failed: Broken pipe"});
    EXPECT_FALSE(run.frames.buffer()) << "an ended ticker keeps no pictures";
}

TEST(Ticker, TicksWrittenLateShowTheScreenOfTheirOwnTimeAndOnlyTheLastPictureOfATick) {
    TickerRun run;
    const auto I = lr::kFrameInterval;
    run.run([&] {
        if (run.shown.size() == 2) {
            // The encoder does not read until 6.7 I; meanwhile the screen is captured at 2 I,
            // 3.1 I and 3.3 I (the same tick: only the later one shows) and 5 I.
            for (auto [at, value] :
                 {std::pair{20, 2}, std::pair{31, 3}, std::pair{33, 33}, std::pair{50, 5}}) {
                run.clock.now_ = run.origin + I * at / 10;
                run.frames.put(pixels_of(static_cast<std::uint8_t>(value)), run.clock.now());
            }
            run.clock.now_ = run.origin + I * 67 / 10;
        }
        if (run.shown.size() == 8) run.stop = ns_of(run.clock.now());
    });
    EXPECT_EQ(run.shown, (std::vector<std::uint8_t>{1, 1, 2, 33, 33, 5, 5, 5}));
}

TEST(Ticker, ABacklogBeyondTheMemoryLimitShowsOlderPicturesNeverNewerAndBuffersAreReused) {
    const platform::Clock::TimePoint origin{std::chrono::hours(1)};
    const auto I = lr::kFrameInterval;
    lr::TickFrames frames(origin, I, 4, /*memory_limit=*/16);  // four pictures at most
    auto put = [&](int tick) {
        auto buffer = frames.buffer();
        // When buffer() gives nothing, the limit is reached, and this capture is dropped.
        if (!buffer) return;
        // Each buffer is filled with its tick's number, so take() shows which capture a tick
        // received.
        std::ranges::fill(*buffer, static_cast<std::uint8_t>(tick));
        frames.put(std::move(*buffer), origin + tick * I);
    };
    put(0);
    ASSERT_EQ((*frames.take(0))[0], 0);
    // The ticker is held while ticks 1 to 10 are captured: three more pictures fit.
    for (int tick = 1; tick <= 10; ++tick) put(tick);
    // Ticks 1 to 3 took the three free buffers, and the seven captures of ticks 4 to 10 found
    // none.
    EXPECT_EQ(frames.left_out(), 7u);
    std::vector<int> shown;
    for (int tick = 1; tick <= 10; ++tick) shown.push_back((*frames.take(tick))[0]);
    // Ticks 4 to 10 show 3, the newest picture kept, never a later one.
    EXPECT_EQ(shown, (std::vector<int>{1, 2, 3, 3, 3, 3, 3, 3, 3, 3}));
    // On time again: each tick shows its own picture, in the same few buffers.
    std::set<const std::uint8_t*> buffers;
    for (int tick = 11; tick < 100; ++tick) {
        put(tick);
        const auto* picture = frames.take(tick);
        ASSERT_EQ((*picture)[0], static_cast<std::uint8_t>(tick));
        buffers.insert(picture->data());
    }
    // Eighty-nine ticks on time used at most three distinct buffers.
    EXPECT_LE(buffers.size(), 3u);
    // Being on time again adds nothing to the count of left-out pictures.
    EXPECT_EQ(frames.left_out(), 7u);
}

// ---- The encoder's events ----------------------------------------------------------------

class ScriptedEvents final : public platform::ChildEvents {
  public:
    // An empty queue stands for the end of the event stream.
    std::optional<platform::ChildEvent> next() override {
        if (events.empty()) return std::nullopt;
        auto event = std::move(events.front());
        events.pop_front();
        return event;
    }
    std::deque<platform::ChildEvent> events;
};

TEST(FfmpegEvents, TheEndLogsTheCountsAndTheLastFortyStderrLinesAndSendsOneMessage) {
    using Kind = platform::ChildEvent::Kind;
    atrium::log::ScopedCapture logs;
    ScriptedEvents events;
    events.events.push_back({Kind::Stdout, "out", {}, {}});
    for (int i = 1; i <= 40; ++i)
        events.events.push_back({Kind::Stderr, "line " + std::to_string(i), {}, {}});
    events.events.push_back({Kind::Error, "read: EIO", {}, {}});
    // The byte 0xFF is not valid UTF-8.
    events.events.push_back({Kind::Stderr, "bad \xff end", {}, {}});
    events.events.push_back({Kind::Terminated, {}, 0, {}});
    events.events.push_back({Kind::Stderr, "after the end", {}, {}});
    auto [tx, rx] = platform::mpsc::channel<lr::FfmpegTerminated>();
    // 77 is the pid that the log lines name.
    lr::read_ffmpeg_events(events, tx, 77);
    // The Terminated event sent exactly one message on the channel.
    EXPECT_TRUE(rx.try_receive());
    EXPECT_EQ(events.events.size(), 1u) << "reading stops at the end";

    auto tail = texts(logs.sink(), "последние строки stderr");
    ASSERT_EQ(tail.size(), 1u);
    std::string expected =
        "local recording: ffmpeg (pid 77) последние строки stderr перед завершением:";
    for (int i = 2; i <= 40; ++i) expected += "\nline " + std::to_string(i);
    expected += "\nbad \xEF\xBF\xBD end";
    EXPECT_EQ(tail[0], expected) << "the 41st line dropped the first; invalid UTF-8 replaced";
    EXPECT_EQ(texts(logs.sink(), "ошибка потока событий").size(), 1u);
    EXPECT_EQ(
        texts(logs.sink(), "завершился:"),
        std::vector<std::string>{"local recording: ffmpeg (pid 77) завершился: code=0, signal=нет, "
                                 "строк stdout=1, строк stderr=41"});
    EXPECT_EQ(texts(logs.sink(), "поток чтения событий").size(), 1u);

    ScriptedEvents cut_short;  // the stream ends without the end of the process
    auto [tx2, rx2] = platform::mpsc::channel<lr::FfmpegTerminated>();
    lr::read_ffmpeg_events(cut_short, tx2, 78);
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx2.try_receive().error(), platform::mpsc::ReceiveError::Closed);
}

// ---- The handler and finalize --------------------------------------------------------------

class RecordingFixture : public ::testing::Test {
  protected:
    // Every fake and the finalize limits are reset, so no child, pipe, loopback script or opened
    // target carries over from an earlier test.
    void SetUp() override {
        fake::reset_capture_desktop();
        fake::reset_children_for_testing();
        fake::reset_audio_pipes_for_testing();
        fake::reset_loopback_for_testing();
        fake::reset_desktop_open_for_testing();
        lr::set_finalize_limits_for_testing({});
    }
    void TearDown() override {
        // Waits until the fake has no running capture before it is reset.
        EXPECT_TRUE(fake::wait_for_no_running_captures(5s));
        fake::reset_capture_desktop();
        lr::set_finalize_limits_for_testing({});
    }

    // Runs `body` on the main thread of an app that declares the sidecar.
    void with_app(const std::function<void(atrium::AppHandle&)>& body) {
        auto context = test_support::fake_context();
        // The sidecar must be declared for the encoder to be found; the fake resolves it to
        // /fake/bin/ffmpeg.
        context.config.bundle.external_binaries = {"binaries/ffmpeg"};
        auto code = test_support::run_app(
            std::move(context), [](atrium::App&) -> atrium::Result<void> { return {}; }, body);
        ASSERT_TRUE(code) << code.error().text;
    }

    lr::RecordingValues values(const atrium::AppHandle& app) {
        // The output file is created once per test, in the temporary folder, and shared by every
        // later call.
        if (!output_)
            output_ = std::make_shared<platform::NewFile>(
                std::move(**platform::Folder::create(dir_.path())->create_new_file("out.mp4")));
        // Compact quality and microphone sound only, with the fixture's gate, which the first
        // frame opens.
        return {app, output_, kMic, std::nullopt, gate_, RecordingQuality::Compact};
    }

    // A frame of two rows (the smallest that the encoder's 4:2:0 takes).
    static platform::Frame frame(const std::vector<std::uint8_t>& pixels, std::uint32_t width) {
        // Rows are packed: the pitch is exactly four bytes per pixel.
        return platform::Frame(width, 2, pixels, width * 4);
    }

    TempDir dir_;
    std::shared_ptr<platform::NewFile> output_;
    atrium::log::ScopedCapture logs_;
    std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(false);
    platform::FrameControl control_;
};

TEST_F(RecordingFixture,
       TheFirstFrameStartsOneEncoderAndOpensTheGateAndLaterFramesOnlyReplaceTheNewest) {
    with_app([&](atrium::AppHandle& app) {
        auto handler = lr::RecordingCapture::create(values(app));
        ASSERT_TRUE(handler);
        // Each frame's bytes hold one value, so the encoder's pictures can be told apart.
        const std::vector<std::uint8_t> first(16, 0x10), second(16, 0x40), third(16, 0x80),
            wide(32, 0xc0);
        ASSERT_TRUE((*handler)->handle_frame(frame(first, 2), control_));
        EXPECT_TRUE(gate_->load());
        ASSERT_TRUE((*handler)->handle_frame(frame(second, 2), control_));
        // A 4x2 frame is fitted into the 2x2 file picture fixed by the first frame.
        ASSERT_TRUE((*handler)->handle_frame(frame(wide, 4), control_)) << "fitted, not an error";
        ASSERT_TRUE((*handler)->handle_frame(platform::Frame(2, 1, wide, 8), control_))
            << "too small for a picture of its own: fitted too";
        ASSERT_TRUE((*handler)->handle_frame(frame(third, 2), control_));
        // Five frames started one encoder.
        auto children = fake::spawned_children();
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(children[0].program(), "/fake/bin/ffmpeg");
        // Without a system input, the list matches build_ffmpeg_args for Compact with the
        // microphone only, writing to the file's child path, with the encoder argument left at its
        // default.
        EXPECT_EQ(children[0].args(),
                  lr::build_ffmpeg_args(RecordingQuality::Compact, output_->child_path(), kMic,
                                        std::nullopt));
        ASSERT_TRUE(children[0].wait_for_writes(2, 5s));
        lr::PictureBytes expected;
        ASSERT_TRUE(lr::encoder_picture(frame(third, 2), platform::RawVideoFormat::I420, expected));
        // The ticker writes the newest picture, so after the third frame the encoder's last write
        // must become that frame's conversion.
        EXPECT_TRUE(
            wait_until([&] { return std::ranges::equal(children[0].last_write(), expected); }, 5s));
        // Dropping the handler finalizes: the encoder's input is closed and it exits on its own,
        // so it is never killed.
        handler->reset();
        EXPECT_TRUE(children[0].input_closed());
        EXPECT_FALSE(children[0].killed());
        EXPECT_EQ(texts(logs_.sink(), "вписывается в 2x2 файла").size(), 3u)
            << "each change of size: 4x2, 2x1, then 2x2 again";
        EXPECT_EQ(texts(logs_.sink(), "сам подтвердил Terminated").size(), 1u);
        EXPECT_EQ(texts(logs_.sink(), "тикер (pid").size(), 1u);
    });
}

TEST_F(RecordingFixture, FinalizeRunsOnceAndFramesAfterItStartNothing) {
    with_app([&](atrium::AppHandle& app) {
        auto handler = lr::RecordingCapture::create(values(app));
        const std::vector<std::uint8_t> pixels(16, 1);
        ASSERT_TRUE((*handler)->handle_frame(frame(pixels, 2), control_));
        // handle_closed runs finalize, and the later frame finds it done and starts nothing.
        ASSERT_TRUE((*handler)->handle_closed());
        ASSERT_TRUE((*handler)->handle_frame(frame(pixels, 2), control_));
        // Dropping the handler calls finalize again; that call is skipped and logged.
        handler->reset();
        EXPECT_EQ(fake::spawned_children().size(), 1u);
        EXPECT_EQ(texts(logs_.sink(), "finalize начат").size(), 1u);
        EXPECT_EQ(texts(logs_.sink(), "finalize() уже выполнялся, пропускаем повтор").size(), 1u);
    });
}

TEST_F(RecordingFixture, FinalizeBeforeAnyFrameWarnsTwiceWithPidZeroAndWaitsForNothing) {
    with_app([&](atrium::AppHandle& app) {
        auto handler = lr::RecordingCapture::create(values(app));
        // Dropping a handler that saw no frame still runs finalize, with no ticker, no encoder and
        // pid 0 in its warnings. It also logs that the file's metadata could not be read.
        handler->reset();
        EXPECT_EQ(texts(logs_.sink(), "(pid 0) без"),
                  (std::vector<std::string>{
                      "local recording: finalize (pid 0) без тикера — видео не стартовало?",
                      "local recording: finalize (pid 0) без ffmpeg_terminated_rx — ffmpeg не был "
                      "запущен?"}));
        EXPECT_EQ(texts(logs_.sink(), "не удалось прочитать метаданные файла").size(), 1u);
        EXPECT_TRUE(fake::spawned_children().empty());
    });
}

TEST_F(RecordingFixture, AnEncoderThatDoesNotExitInTimeIsKilledByItsPid) {
    // The fake encoder keeps running after its input closes, so finalize must give up waiting and
    // kill it.
    fake::reset_children_for_testing({.exit_when_input_closes = false});
    // Shortened finalize limits keep the test's wait short.
    lr::set_finalize_limits_for_testing({5s, 50ms});
    with_app([&](atrium::AppHandle& app) {
        auto handler = lr::RecordingCapture::create(values(app));
        ASSERT_TRUE((*handler)->handle_frame(frame(std::vector<std::uint8_t>(16, 1), 2), control_));
        handler->reset();
        auto child = fake::spawned_children().at(0);
        EXPECT_TRUE(child.killed());
        const auto pid = std::to_string(child.pid());
        EXPECT_EQ(texts(logs_.sink(), "не завершился за 15с"),
                  std::vector<std::string>{
                      "local recording: ffmpeg (pid " + pid +
                      ") не завершился за 15с после EOF — убиваем процесс принудительно"});
        EXPECT_EQ(texts(logs_.sink(), "kill_process_by_pid"),
                  std::vector<std::string>{"local recording: kill_process_by_pid(" + pid +
                                           ") TerminateProcess вызван, успешно=true"});
    });
}

// An encoder that ends with an error (a full disk) is reported at once, in the system's words
// when its last lines give them; a frame after it asks the capture to stop; finalize keeps that
// text.
TEST_F(RecordingFixture, AnEncoderThatFailsIsReportedAtOnceWithTheReasonItGave) {
    struct Case {
        std::vector<std::string> stderr_lines;
        std::string why;
    };
    // With "No space left on device" among the last stderr lines, the reason is those words. With
    // only a progress line, the reason is the exit code.
    for (const Case& c :
         {Case{{"av_interleaved_write_frame(): No space left on device",
                "Error closing file /x/a.mp4: No space left on device", "Conversion failed!"},
               "No space left on device"},
          Case{{"frame=   39 fps=0.0 q=-1.0 size=0kB"}, "ffmpeg завершился с кодом 1"}}) {
        SCOPED_TRACE(c.why);
        fake::reset_children_for_testing();
        with_app([&](atrium::AppHandle& app) {
            auto failure = std::make_shared<lr::RecordingFailure>();
            auto recording = values(app);
            // The handler writes the failure text here, and the test reads it under its lock.
            recording.failure = failure;
            auto handler = lr::RecordingCapture::create(std::move(recording));
            const std::vector<std::uint8_t> pixels(16, 1);
            ASSERT_TRUE((*handler)->handle_frame(frame(pixels, 2), control_));
            auto child = fake::spawned_children().at(0);
            for (const auto& line : c.stderr_lines) child.print_stderr(line);
            child.exit(1);
            // file_not_written builds the expected text from the output path and the reason.
            const std::string text = lr::file_not_written(output_->path(), c.why);
            EXPECT_TRUE(wait_until(
                [&] { return failure->with_locked([](const auto& f) { return f; }) == text; }, 5s));
            // The failure alone does not stop the capture; the next frame's control is asked to
            // stop.
            EXPECT_FALSE(control_.stop_requested());
            platform::FrameControl after;
            EXPECT_TRUE((*handler)->handle_frame(frame(pixels, 2), after));
            EXPECT_TRUE(after.stop_requested()) << "nothing takes the pictures any more";
            handler->reset();
            EXPECT_EQ(failure->with_locked([](const auto& f) { return f; }), text);
            // An encoder that already exited is not killed.
            EXPECT_FALSE(child.killed());
        });
    }
}

TEST_F(RecordingFixture, TheTimeLineStartsAtTheFirstFrameAndEndsAfterEveryTickOwedAtTheStop) {
    with_app([&](atrium::AppHandle& app) {
        auto timeline = std::make_shared<ac::VideoTimeline>();
        auto recording = values(app);
        recording.timeline = timeline;
        auto handler = lr::RecordingCapture::create(std::move(recording));
        // Steady-clock nanoseconds, the unit of the timeline's fields.
        auto now = [] { return ns_of(platform::steady_clock().now()); };
        const auto before_first = now();
        ASSERT_TRUE((*handler)->handle_frame(frame(std::vector<std::uint8_t>(16, 1), 2), control_));
        const auto after_first = now();
        // The origin was set while the first frame was being handled.
        EXPECT_GE(timeline->origin_ns.load(), before_first);
        EXPECT_LE(timeline->origin_ns.load(), after_first);

        // The encoder takes nothing for a while, and still nothing when the stop comes.
        auto child = fake::spawned_children().at(0);
        // Writes are blocked for 300 ms and released about 200 ms after the stop is called, so the
        // stop owes ticks the encoder could not take.
        child.block_writes(true);
        std::this_thread::sleep_for(300ms);
        std::thread encoder_catches_up([&] {
            std::this_thread::sleep_for(200ms);
            child.block_writes(false);
        });
        const auto stop_called = now();
        handler->reset();
        const auto stop_returned = now();
        encoder_catches_up.join();

        const std::int64_t I = lr::kFrameInterval.count();
        const auto origin = timeline->origin_ns.load(), end = timeline->end_ns.load();
        EXPECT_TRUE(timeline->ended.load());
        EXPECT_TRUE(child.input_closed());
        // end - origin is a whole number of intervals.
        EXPECT_EQ((end - origin) % I, 0) << "the video ends with its last tick";
        // The last tick lies within half an interval of the span from the stop's call to its
        // return.
        EXPECT_GE(end, stop_called - I / 2) << "every tick owed at the stop was written";
        EXPECT_LE(end, stop_returned + I / 2);
    });
}

TEST_F(RecordingFixture, AStartAnsweredBeforeTheFirstFrameIsTheFilesStartAndFrameZeroShowsUntilIt) {
    with_app([&](atrium::AppHandle& app) {
        auto timeline = std::make_shared<ac::VideoTimeline>();
        auto recording = values(app);
        recording.timeline = timeline;
        auto handler = lr::RecordingCapture::create(std::move(recording));
        const std::int64_t answered = ns_of(platform::steady_clock().now()) - 100'000'000;
        // claim_origin gives back the origin in force; with no frame yet, that is the one claimed
        // here.
        EXPECT_EQ(timeline->claim_origin(answered), answered);
        ASSERT_TRUE((*handler)->handle_frame(frame(std::vector<std::uint8_t>(16, 1), 2), control_));
        EXPECT_EQ(timeline->origin_ns.load(), answered);
        // The three ticks of the 100 ms before the frame are owed at once.
        auto child = fake::spawned_children().at(0);
        EXPECT_TRUE(child.wait_for_writes(3, 2000ms));
        handler->reset();
        // Frame 0's picture stands from the file's start: the video covers those ticks too.
        const auto length = timeline->end_ns.load() - answered;
        EXPECT_EQ(length % lr::kFrameInterval.count(), 0);
        EXPECT_GE(length, 3 * lr::kFrameInterval.count());
    });
}

TEST_F(RecordingFixture, ASourceTooSmallForAPictureFailsTheFirstFrameAndStartsNoEncoder) {
    with_app([&](atrium::AppHandle& app) {
        auto handler = lr::RecordingCapture::create(values(app));
        const std::vector<std::uint8_t> pixel(4, 0x80);
        // 1x1 leaves nothing for I420, so the very first frame fails.
        auto result = (*handler)->handle_frame(platform::Frame(1, 1, pixel, 4), control_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text,
                  "источник 1x1 слишком мал для записи: нужно хотя бы 2x2 пикселей");
        // The gate stays shut, so nothing downstream waits on a video that never began.
        EXPECT_FALSE(gate_->load());
        EXPECT_TRUE(fake::spawned_children().empty());
    });
}

TEST_F(RecordingFixture, AMissingOrUnstartableEncoderFailsTheFirstFrameAndLeavesTheGateShut) {
    // A missing sidecar and a spawn failure each fail the first frame with their own text, and
    // neither leaves a child behind.
    for (const auto& [script, text] :
         {std::pair{
              fake::ChildScript{.missing_sidecar = "/x/ffmpeg: No such file or directory"},
              "не найден ffmpeg sidecar: sidecar `ffmpeg`: /x/ffmpeg: No such file or directory"},
          std::pair{fake::ChildScript{.spawn_failure = "Permission denied"},
                    "не удалось запустить ffmpeg: Permission denied"}}) {
        fake::reset_children_for_testing(script);
        with_app([&](atrium::AppHandle& app) {
            auto handler = lr::RecordingCapture::create(values(app));
            auto result =
                (*handler)->handle_frame(frame(std::vector<std::uint8_t>(16, 1), 2), control_);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, text);
            EXPECT_FALSE(gate_->load());
            EXPECT_TRUE(fake::spawned_children().empty());
        });
    }
}

// ---- Audio pipes -----------------------------------------------------------------------------

std::string pipe_path(const std::string& base) {
    // Matches the path create_audio_pipe gives base in this process.
    return "fake-pipe/tavrix-" + base + "-" + std::to_string(platform::current_process_id());
}

TEST_F(RecordingFixture, ChunksSentBeforeTheReaderConnectsAreWrittenInOrderAndTheDropCancels) {
    auto server = ac::create_audio_pipe("mic", ac::kMicSource);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->path(), pipe_path("mic"));
    server->chunk_tx().send({1, 2});
    // The empty chunk adds nothing, so the reader gets exactly 1, 2, 3, 4.
    server->chunk_tx().send({});
    server->chunk_tx().send({3, 4});
    ASSERT_TRUE(fake::connect_audio_pipe(server->path()));
    ASSERT_TRUE(fake::wait_for_audio_pipe_bytes(server->path(), 4, 5s));
    auto bytes = fake::audio_pipe_bytes(server->path());
    EXPECT_EQ(std::vector(bytes.begin(), bytes.begin() + 4),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // Assigning an error drops the server, which ends its writer.
    server = platform::fail("dropped");
    // Without a video to end with, the writer sees the flag, or its write in progress is
    // cancelled.
    EXPECT_TRUE(
        wait_until([&] { return !texts(logs_.sink(), "поток-писатель завершён").empty(); }, 5s));
    EXPECT_EQ(texts(logs_.sink(), "CancelIoEx").size(), 1u);
}

// A pipe's writer on a clock that moves only when told, whose video's frame 0 was due
// `since_frame_zero` before the clock's present. Its source sends mono chunks whose bytes all
// hold one value, stamped as the test says.
struct ClockedWriter {
    // Frame 0 is placed since_frame_zero before the clock's present. The writer runs on its own
    // thread against the fake clock, taking chunks from the channel's receiving end.
    explicit ClockedWriter(std::chrono::nanoseconds since_frame_zero) {
        origin = clock.now() - since_frame_zero;
        timeline->origin_ns = origin.time_since_epoch().count();
        writer = std::thread([this, rx = std::move(ends.second)]() mutable {
            ac::audio_pipe_writer_thread(pipe, rx, "timeline-test", stopped, timeline,
                                         ac::kMicSource, clock);
        });
    }
    // Cancels any write in progress, ends the video at the present, sets the stop flag and joins.
    // end_video may already have joined.
    ~ClockedWriter() {
        pipe->cancel();
        end_video(clock.now());
        stopped = true;
        if (writer.joinable()) writer.join();
    }
    // The video ends at `end`; returns once the writer has ended.
    void end_video(platform::Clock::TimePoint end) {
        // end_ns is set before ended, so a writer that sees ended also reads the end.
        timeline->end_ns = end.time_since_epoch().count();
        timeline->ended = true;
        if (writer.joinable()) writer.join();
    }
    // `length` of sound whose last sample was captured `delay` before `sent`.
    void send(std::chrono::nanoseconds length, std::uint8_t value, platform::Clock::TimePoint sent,
              bool resync = false) {
        ASSERT_TRUE(ends.first.send(
            ac::TimedChunk{ac::Chunk(ac::kMicFormat.bytes_in(length), value), sent, resync}));
    }
    [[nodiscard]] bool wait_for(std::chrono::nanoseconds file_time) const {
        return fake::wait_for_audio_pipe_bytes(pipe->path(), ac::kMicFormat.bytes_in(file_time),
                                               5s);
    }
    // What the file holds from `from` for `length`, one value per 100 ms (0: silence; -1 a mix).
    [[nodiscard]] std::vector<int> tenths(std::chrono::nanoseconds from,
                                          std::chrono::nanoseconds length) const {
        const auto all = fake::audio_pipe_bytes(pipe->path());
        std::vector<int> out;
        for (auto at = from; at < from + length; at += 100ms) {
            const auto begin = ac::kMicFormat.bytes_in(at),
                       end = ac::kMicFormat.bytes_in(at + 100ms);
            // Tenths that the file does not wholly hold yet are left out.
            if (end > all.size()) break;
            const auto first = all[begin];
            const bool same = std::all_of(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                          all.begin() + static_cast<std::ptrdiff_t>(end),
                                          [&](auto b) { return b == first; });
            out.push_back(same ? first : -1);
        }
        return out;
    }
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        return fake::audio_pipe_bytes(pipe->path());
    }

    platform::fake::FakeClock clock;
    platform::Clock::TimePoint origin;
    std::shared_ptr<ac::VideoTimeline> timeline = std::make_shared<ac::VideoTimeline>();
    std::shared_ptr<platform::AudioPipe> pipe{
        std::move(*platform::AudioPipe::create("timeline-test"))};
    std::pair<platform::mpsc::Sender<ac::TimedChunk>, platform::mpsc::Receiver<ac::TimedChunk>>
        ends = platform::mpsc::channel<ac::TimedChunk>();
    std::atomic<bool> stopped{false};
    std::thread writer;
};

TEST_F(RecordingFixture, APipeOpenedAfterTheVideoStartedIsFilledWithSilenceOnlyWellBehindNow) {
    ClockedWriter w(3s);
    ASSERT_TRUE(fake::connect_audio_pipe(w.pipe->path()));
    // The clock stands still: a source that has sent nothing yet may still send for the last
    // kMicGapFill, so only the time before that is silence.
    const auto expected = ac::kMicFormat.bytes_in(3s - ac::kMicGapFill);
    EXPECT_TRUE(fake::wait_for_audio_pipe_bytes(w.pipe->path(), expected, 5s));
    // Ending the video where the silence stopped adds nothing.
    w.end_video(w.clock.now() - ac::kMicGapFill);
    EXPECT_EQ(w.bytes().size(), expected);
}

TEST_F(RecordingFixture, SoundSentBeforeTheEncoderReadsIsPlacedByItsAnchorFromFrameZeroOn) {
    // Ten 100 ms chunks; the page began `page_start` after frame 0 (before it when negative),
    // and chunk i reached us `delays[i]` after its last sample.
    struct Case {
        std::chrono::milliseconds page_start;
        std::array<int, 10> delays_ms;
        std::vector<int> first_tenths;  // of the file: silence 0, chunk i as i + 1
    };
    const Case cases[] = {
        {0ms, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {-300ms, {}, {4, 5, 6, 7, 8, 9, 10}},  // the samples before frame 0 have no place
        {200ms, {}, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        // Only the least-delayed chunk says where the page's time is: the others came late.
        {0ms, {90, 250, 40, 0, 600, 30, 30, 30, 30, 30}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : cases) {
        ClockedWriter w(5s);
        // Chunk i's last sample lies at page_start + (i + 1) * 100 ms, and the chunk is handed
        // over after its delay.
        for (int i = 0; i < 10; ++i)
            w.send(100ms, static_cast<std::uint8_t>(i + 1),
                   w.origin + c.page_start + (i + 1) * 100ms +
                       std::chrono::milliseconds(c.delays_ms[i]));
        ASSERT_TRUE(fake::connect_audio_pipe(w.pipe->path()));
        const auto length = std::chrono::milliseconds(100 * c.first_tenths.size());
        ASSERT_TRUE(w.wait_for(length));
        // With a page start of -300 ms, chunks 1 to 3 lie wholly before frame 0, so the file
        // begins with chunk 4. With +200 ms, two tenths of silence come first. In the delay case,
        // chunk 4's zero delay anchors the page's time.
        EXPECT_EQ(w.tenths(0ms, length), c.first_tenths) << "page start " << c.page_start.count();
    }
}

TEST_F(RecordingFixture, BeforeTheReaderConnectsSoundWaitsUpToItsBoundInBytesTheNewestKept) {
    // 600 s since frame 0 puts every chunk's time in the past.
    ClockedWriter w(600s);
    constexpr std::size_t kChunkBytes = 1u << 20;
    // Two chunks more than the bound holds.
    const std::size_t count = ac::kHeldBeforeReader / kChunkBytes + 2;
    // duration_of counts frames, and a mono 16-bit chunk of kChunkBytes holds half that many.
    const auto length = ac::kMicFormat.duration_of(kChunkBytes / 2);
    for (std::size_t n = 0; n < count; ++n)
        ASSERT_TRUE(w.ends.first.send(
            ac::TimedChunk{ac::Chunk(kChunkBytes, static_cast<std::uint8_t>(n + 1)),
                           w.origin + (n + 1) * length}));
    ASSERT_TRUE(fake::wait_for_unanswered_reader_waits(w.pipe->path(), 2, 5s));
    ASSERT_TRUE(fake::connect_audio_pipe(w.pipe->path()));
    ASSERT_TRUE(fake::wait_for_audio_pipe_bytes(w.pipe->path(), count * kChunkBytes, 10s));
    const auto bytes = w.bytes();
    for (std::size_t n = 0; n < count; ++n) {
        // The two oldest chunks' places are silence, and the rest keep their own times.
        const std::uint8_t expected = n < 2 ? 0 : static_cast<std::uint8_t>(n + 1);
        EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(n * kChunkBytes),
                                bytes.begin() + static_cast<std::ptrdiff_t>((n + 1) * kChunkBytes),
                                [&](auto b) { return b == expected; }))
            << "chunk " << n << ": the two oldest were dropped, the rest keep their time";
    }
}

TEST_F(RecordingFixture, AStalledSourcesBurstLandsWhereItBelongsAndOnlyAStallPastTheFillLoses) {
    // The page sends 100 ms chunks as it captures them; then it is held up for `stall` and sends
    // what is due one chunk after another, `spacing` apart, until it is `behind` the present.
    struct Case {
        std::chrono::milliseconds stall, spacing, behind;
        int lost_tenths;
    };
    const Case cases[] = {
        {1500ms, 0ms, 0ms, 0},
        {2500ms, 0ms, 0ms, 0},
        // A burst that takes longer than a new run's settling: its first chunks alone would put
        // it too late.
        {2500ms, 20ms, 0ms, 0},
        {ac::kMicGapFill + 1s, 20ms, 0ms, 10},  // silence took the first second: lost, not moved
        // Still held up after the burst, further behind than a late chunk comes.
        {ac::kMicGapFill + 3s, 0ms, ac::kMicLateWithin + 1s, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("stall " + std::to_string(c.stall.count()) + " ms, spacing " +
                     std::to_string(c.spacing.count()) + " ms");
        ClockedWriter w(0s);
        ASSERT_TRUE(fake::connect_audio_pipe(w.pipe->path()));
        int sent = 0;
        auto send_at = [&](platform::Clock::TimePoint at) {
            ++sent;
            w.send(100ms, static_cast<std::uint8_t>(sent), at);
        };
        // Half a second of sound, each chunk sent as its last sample is captured.
        for (int i = 0; i < 5; ++i) {
            w.clock.advance(100ms);
            send_at(w.clock.now());
        }
        ASSERT_TRUE(w.wait_for(500ms));
        w.clock.advance(c.stall);
        // Silence reaches only kMicGapFill behind the present.
        ASSERT_TRUE(w.wait_for(
            std::max<std::chrono::nanoseconds>(500ms, 500ms + c.stall - ac::kMicGapFill)));
        // Never a sample from after its hand-over.
        while ((sent + 1) * 100ms <= w.clock.now() - w.origin - c.behind) {
            send_at(w.clock.now());
            w.clock.advance(c.spacing);
        }
        // Then three chunks on time after the burst.
        for (int i = 0; i < 3; ++i) {
            w.clock.advance(100ms);
            send_at(w.clock.now());
        }
        const auto length = sent * 100ms;
        ASSERT_TRUE(w.wait_for(length));
        std::vector<int> expected;
        for (int i = 1; i <= sent; ++i) expected.push_back(i);
        // The first lost_tenths after the opening half-second were taken by silence.
        for (int i = 0; i < c.lost_tenths; ++i) expected[5 + i] = 0;
        EXPECT_EQ(w.tenths(0ms, length), expected)
            << "stall " << c.stall.count() << ", spacing " << c.spacing.count();
    }
}

TEST(SoundTimeline, ABurstPlacedWhereSilenceWasWrittenGoesOnByItsCountHoweverItsChunksCome) {
    // Half a second of sound, then a stall past the fill: silence up to 3.5 s. The burst that
    // follows comes in two parts, the first wholly within the silence. The second part, too
    // short to show a burst of its own, still follows the run by its count.
    const auto origin = platform::Clock::TimePoint(10s);
    std::vector<std::uint8_t> file;
    ac::SoundTimeline line(ac::kMicFormat, ac::kMicSource.timing, [&](auto bytes) {
        file.insert(file.end(), bytes.begin(), bytes.end());
        return true;
    });
    line.set_origin(origin);
    int sent = 0;
    auto send = [&](platform::Clock::TimePoint at) {
        ++sent;
        const auto tenth = static_cast<std::size_t>(ac::kMicFormat.bytes_in(100ms));
        ASSERT_TRUE(line.add({ac::Chunk(tenth, static_cast<std::uint8_t>(sent)), at}));
    };
    for (int i = 1; i <= 5; ++i) send(origin + i * 100ms);
    ASSERT_TRUE(line.idle(origin + 1s));
    ASSERT_TRUE(line.idle(origin + 7500ms));
    // Worked: idle at 7.5 s leaves the file at 3.5 s: the half-second of sound and then 3 s of
    // silence.
    ASSERT_EQ(file.size(), ac::kMicFormat.bytes_in(3500ms));
    // Worked: the first 20 chunks fall by their count on tenths 5 to 24, all inside the silence,
    // and are lost. The next 18 fall on 25 to 42, of which 35 to 42 are written, bringing the file
    // to 4.3 s.
    for (const int part : {20, 18}) {
        for (int i = 0; i < part; ++i) send(origin + 7500ms);
        ASSERT_TRUE(line.idle(origin + 7500ms));
    }
    ASSERT_EQ(file.size(), ac::kMicFormat.bytes_in(4300ms)) << "the second part was held";
    for (int tenth = 0; tenth < 43; ++tenth) {
        // Tenth t holds chunk t + 1 where sound was written, and 0 for the silence from tenth 5 to
        // 34.
        const std::uint8_t expected = tenth < 5 ? tenth + 1 : tenth < 35 ? 0 : tenth + 1;
        EXPECT_EQ(file[ac::kMicFormat.bytes_in(tenth * 100ms)], expected) << "tenth " << tenth;
    }
}

// A source's sound played through a SoundTimeline whose time 0 is the source's first sample:
// chunks of `chunk` frames, chunk i handed over `delay(i)` after its last sample was captured by
// a sample clock `ppm` off the steady clock; idle() is called at every hand-over and every 20 ms
// between them. Sample k holds k / `divisor` modulo 2^16 (0 for none), so that the file tells
// which sample went where.
struct SimulatedSource {
    using Written = std::function<void(const std::vector<std::int16_t>&)>;
    SimulatedSource(ac::SourceTiming timing, double ppm, Written written, std::int64_t divisor = 1)
        : ppm(ppm),
          divisor(divisor),
          line(ac::kMicFormat, timing, [this, written = std::move(written)](auto bytes) {
              // The written bytes are little-endian 16-bit samples.
              samples.resize(bytes.size() / 2);
              for (std::size_t i = 0; i < samples.size(); ++i)
                  samples[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
              written(samples);
              return true;
          }) {
        line.set_origin(origin);
    }
    // The steady time at which sample k was captured.
    [[nodiscard]] platform::Clock::TimePoint captured(std::int64_t k) const {
        // A positive ppm is a fast sample clock: more samples per steady second, so sample k is
        // captured earlier.
        return origin + std::chrono::nanoseconds(static_cast<std::int64_t>(
                            static_cast<double>(k) * 1e9 / (48000.0 * (1 + ppm * 1e-6))));
    }
    // Hands over samples [from, to) in chunks, chunk i at `sent(i, its last sample)`.
    template <typename Sent>
    void play(std::int64_t from, std::int64_t to, std::int64_t chunk, const Sent& sent) {
        for (std::int64_t first = from, i = 0; first < to; first += chunk, ++i) {
            const std::int64_t end = std::min(to, first + chunk);
            ac::Chunk bytes(static_cast<std::size_t>(end - first) * 2);
            for (std::int64_t k = first; k < end; ++k) {
                const auto v = static_cast<std::uint16_t>(k / divisor);
                bytes[2 * (k - first)] = static_cast<std::uint8_t>(v);
                bytes[2 * (k - first) + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            const auto at = sent(i, end);
            // idle() runs every 20 ms up to the hand-over, then add() and one more idle() at it.
            idle_until(at);
            ASSERT_TRUE(line.add({std::move(bytes), at}));
            ASSERT_TRUE(line.idle(at));
        }
    }
    void idle_until(platform::Clock::TimePoint until) {
        for (; now + 20ms < until; now += 20ms) ASSERT_TRUE(line.idle(now + 20ms));
        now = std::max(now, until);
    }

    const platform::Clock::TimePoint origin{100s};
    double ppm;
    std::int64_t divisor;
    std::vector<std::int16_t> samples;  // of the last write
    ac::SoundTimeline line;
    platform::Clock::TimePoint now = origin;
};

TEST(SoundTimeline, APauseBecomesSilenceWhereItWasAndAStallsBurstGoesOnByItsCount) {
    // Two seconds of the page's sound in 20 ms chunks, each handed over 3–17 ms after its last
    // sample, then a gap, then two seconds more. A pause: the page sends nothing and then the
    // samples of the present (its count knows nothing of the pause). A stall: the page captured
    // all along but sends the held-back samples at the gap's end at once.
    constexpr std::int64_t kChunk = 960, kRate = 48000;
    // Gives 3 to 17 ms after each chunk's last sample.
    const auto jitter = [](std::int64_t i) { return std::chrono::milliseconds(3 + i * 7 % 15); };
    for (const auto gap : {200ms, 1000ms, 2500ms, 6000ms}) {
        for (const bool pause : {true, false}) {
            SCOPED_TRACE(fmt::format("{} of {} ms", pause ? "pause" : "stall", gap.count()));
            std::vector<std::int16_t> file;
            SimulatedSource source(
                ac::kMicSource.timing, 0,
                [&](const auto& written) {
                    file.insert(file.end(), written.begin(), written.end());
                },
                16);
            const std::int64_t before = 2 * kRate, during = kRate * gap.count() / 1000;
            source.play(0, before, kChunk, [&](std::int64_t i, std::int64_t end) {
                return source.captured(end) + jitter(i);
            });
            const auto resumed = source.captured(before + during);
            if (!pause) {
                source.play(before, before + during, kChunk,
                            [&](std::int64_t i, std::int64_t) { return resumed + i * 50us; });
            }
            // After a pause the count goes on from where it stopped; the samples' times do not.
            const std::int64_t shift = pause ? during : 0;
            const std::int64_t resume_count = pause ? before : before + during;
            source.play(resume_count, resume_count + 2 * kRate, kChunk,
                        [&](std::int64_t i, std::int64_t end) {
                            return source.captured(end + shift) + jitter(i);
                        });
            ASSERT_TRUE(source.line.finish());
            // Which sample (to 16) is where: the file's place less the sample's count, before
            // the gap and for the first sample kept after its start.
            auto sample_at = [&](std::size_t at) { return 16 * std::int64_t{file[at]}; };
            ASSERT_GT(file.size(), static_cast<std::size_t>(before));
            // The offset between file place and sample count just before the gap.
            const std::int64_t offset_before = (before - 1) - sample_at(before - 1);
            std::size_t at = before - 1;
            while (at < file.size() && sample_at(at) < before) ++at;
            ASSERT_LT(at, file.size());
            const double moved_ms =
                static_cast<double>(static_cast<std::int64_t>(at) - sample_at(at) - offset_before) *
                1000 / kRate;
            // A stall past the fill loses what silence took (up to the present less the fill when
            // its burst came); nothing else is lost.
            const auto kept =
                std::count_if(file.begin(), file.end(), [](auto v) { return v != 0; });
            // Samples 0 to 15 hold 0, which reads as silence, hence the 16 taken off.
            const std::int64_t sent = resume_count + 2 * kRate - 16;
            std::printf("%s of %lld ms: moved %.1f ms\n", pause ? "pause" : "stall",
                        static_cast<long long>(gap.count()), moved_ms);
            if (pause) {
                EXPECT_NEAR(moved_ms, gap.count(), 1000.0 / 30) << "at its own time";
                EXPECT_EQ(kept, sent);
            } else {
                EXPECT_NEAR(moved_ms, 0, 1) << "by its count";
                // Worked: only a stall over 4 s loses sound, by its excess. The 6 s stall loses 2
                // s; the others lose nothing.
                const std::int64_t lost = std::max<std::int64_t>(0, during - 4 * kRate);
                EXPECT_NEAR(static_cast<double>(kept), static_cast<double>(sent - lost),
                            kRate / 50);
            }
        }
    }
}

TEST(SoundTimeline, PageTimedSoundLandsAtItsPageTimeThroughPausesStallsAndLateBursts) {
    // The page's clock runs 97 s behind ours and its chunks come 3 to 50 ms late, as on a loaded
    // machine. Two seconds of sound follow each gap: a pause (nothing sent, then the present),
    // a stall (every sample sent, the held-back ones at once when it ends), or a new track in
    // 4096-sample chunks. After a pause the first 400 ms come at once and late. Each sample
    // holds its capture time in milliseconds (plus 1; 0 is silence).
    struct Gap {
        const char* what;
        std::chrono::milliseconds length;
        bool pause;
        std::int64_t chunk;
    };
    const Gap gaps[] = {{"start", 0ms, true, 960},     {"pause", 300ms, true, 960},
                        {"stall", 376ms, false, 960},  {"pause", 800ms, true, 960},
                        {"stall", 306ms, false, 960},  {"pause", 1500ms, true, 960},
                        {"pause", 3000ms, true, 960},  {"pause", 5000ms, true, 960},
                        {"pause", 12000ms, true, 960}, {"new track", 600ms, true, 4096},
                        {"stall", 2500ms, false, 960}};
    using TimePoint = platform::Clock::TimePoint;
    const TimePoint origin(100s);
    constexpr auto kPageBehind = 97s;
    std::vector<std::int16_t> file;
    ac::SoundTimeline line(ac::kMicFormat, ac::kMicSource.timing, [&](auto bytes) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            file.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8));
        return true;
    });
    line.set_origin(origin);
    std::vector<ac::TimedChunk> chunks;
    std::vector<std::pair<double, const char*>> segments;  // capture ms where each begins
    std::int64_t captured = 0, sent = 0;  // frames since the origin, and of them sent
    auto time_of = [&](std::int64_t frame) { return origin + frame * 1'000'000'000ns / 48000; };
    for (const auto& gap : gaps) {
        // 48 frames per millisecond at 48 kHz.
        const std::int64_t gap_frames = gap.length.count() * 48;
        // What a stall holds back comes right after it, at once.
        const TimePoint stall_end = time_of(captured + gap_frames) + 5ms;
        // A pause moves the capture count past the gap; a stall keeps the count and sends the
        // gap's samples too.
        if (gap.pause) captured += gap_frames;
        segments.emplace_back(static_cast<double>(captured) / 48, gap.what);
        const std::int64_t from = captured,
                           to = captured + 2 * 48000 + (gap.pause ? 0 : gap_frames);
        sent += to - from;
        for (std::int64_t first = from; first < to; first += gap.chunk) {
            const std::int64_t end = std::min(to, first + gap.chunk);
            ac::TimedChunk chunk;
            for (std::int64_t k = first; k < end; ++k) {
                // Holds the capture millisecond plus 1. Values above 32767 wrap in int16, so they
                // are read back through uint16 below.
                const auto v = static_cast<std::uint16_t>(k / 48 + 1);
                chunk.bytes.push_back(static_cast<std::uint8_t>(v));
                chunk.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
            }
            chunk.page_time = time_of(first).time_since_epoch() - kPageBehind;
            // Worked: end * 7919 % 48 gives 0 to 47, so each chunk comes 3 to 50 ms after its last
            // sample.
            chunk.sent = time_of(end) + 3ms + std::chrono::milliseconds(end * 7919 % 48);
            if (!gap.pause && end <= from + gap_frames)
                chunk.sent = std::max(chunk.sent, stall_end);
            // After a pause other than the start, the first 400 ms come together, 30 ms after
            // their end.
            if (gap.pause && from > 0 && end <= from + 400 * 48)
                chunk.sent = time_of(from + 400 * 48) + 30ms;
            // Hand-over times never go back.
            if (!chunks.empty()) chunk.sent = std::max(chunk.sent, chunks.back().sent);
            chunks.push_back(std::move(chunk));
        }
        captured = to;
    }
    TimePoint now = origin;
    for (auto& chunk : chunks) {
        for (; now + 20ms < chunk.sent; now += 20ms) ASSERT_TRUE(line.idle(now + 20ms));
        now = std::max(now, chunk.sent);
        ASSERT_TRUE(line.add(std::move(chunk)));
        ASSERT_TRUE(line.idle(now));
    }
    ASSERT_TRUE(line.finish());

    std::vector<double> worst(segments.size(), 0);
    std::int64_t kept = 0;
    for (std::size_t at = 0; at < file.size(); ++at) {
        if (file[at] == 0) continue;
        ++kept;
        const double sample_ms = static_cast<std::uint16_t>(file[at]) - 1;
        // Place in milliseconds less capture millisecond: how far the sample landed from its own
        // time.
        const double off = static_cast<double>(at) / 48 - sample_ms;
        std::size_t segment = 0;
        while (segment + 1 < segments.size() && segments[segment + 1].first <= sample_ms) ++segment;
        if (std::abs(off) > std::abs(worst[segment])) worst[segment] = off;
    }
    for (std::size_t i = 0; i < segments.size(); ++i)
        EXPECT_LE(std::abs(worst[i]), 5) << "after the " << segments[i].second << " at "
                                         << segments[i].first << " ms, off by " << worst[i];
    EXPECT_EQ(kept, sent) << "nothing is lost";
}

TEST(SoundTimeline, ASourcesDriftIsTakenUpSampleBySampleAndStaysWithinMillisecondsForAnHour) {
    // An hour of a source 300 ppm fast or slow, in 10 ms chunks: the page's (handed over 2–24 ms
    // late) and a loopback source's (1–3 ms late).
    struct Case {
        const char* name;
        ac::SourceTiming timing;
        int spread_ms;
        int least_ms;
    };
    const Case cases[] = {{"page", ac::kMicSource.timing, 23, 2},
                          {"loopback", ac::kLoopbackSource.timing, 3, 1}};
    for (const auto& c : cases) {
        for (const double ppm : {300.0, -300.0}) {
            SCOPED_TRACE(fmt::format("{} at {:+} ppm", c.name, ppm));
            std::int64_t position = 0, last = -1, worst_step = 0;
            SimulatedSource* source = nullptr;
            double worst_ms = 0, end_ms = 0;
            SimulatedSource s(c.timing, ppm, [&](const std::vector<std::int16_t>& written) {
                for (const std::int16_t v : written) {
                    // The sample nearest the one before with this value.
                    const std::int64_t k =
                        last < 0
                            ? v
                            : last + static_cast<std::int16_t>(static_cast<std::uint16_t>(v) -
                                                               static_cast<std::uint16_t>(last));
                    if (last >= 0) worst_step = std::max(worst_step, std::abs(k - last - 1));
                    last = k;
                    // Checked once every 4800 samples, that is every 100 ms.
                    if (position++ % 4800 != 0) continue;
                    const double off_ms = static_cast<double>(position - 1) * 1000 / 48000 -
                                          std::chrono::duration<double, std::milli>(
                                              source->captured(k) - source->origin)
                                              .count();
                    if (position > 48000 * 60) worst_ms = std::max(worst_ms, std::abs(off_ms));
                    end_ms = off_ms;
                }
            });
            source = &s;
            s.play(0, std::int64_t{48000} * 3600, 480, [&](std::int64_t i, std::int64_t end) {
                return s.captured(end) +
                       std::chrono::milliseconds(c.least_ms + i * 7919 % (c.spread_ms + 1));
            });
            EXPECT_LE(std::abs(end_ms), 20) << "at the end of the hour";
            EXPECT_LE(worst_ms, 20) << "after the first minute";
            EXPECT_LE(worst_step, 1) << "one sample dropped or repeated at a time";
            std::printf("%s at %+.0f ppm: %.1f ms at the end, %.1f ms at worst after a minute\n",
                        c.name, ppm, end_ms, worst_ms);
        }
    }
}

TEST_F(RecordingFixture, ARealPauseBecomesSilenceOfItsLengthOnlyWellAfterIt) {
    // One second of sound, a pause longer than the fill's wait, half a second more: the resumed
    // sound stays behind its count by the pause, so it keeps its own time.
    for (const auto pause : {ac::kMicGapFill + 500ms, ac::kMicGapFill + 3s}) {
        ClockedWriter w(0s);
        ASSERT_TRUE(fake::connect_audio_pipe(w.pipe->path()));
        for (int i = 0; i < 10; ++i) {
            w.clock.advance(100ms);
            w.send(100ms, 1, w.clock.now());
        }
        ASSERT_TRUE(w.wait_for(1s));
        w.clock.advance(pause);
        if (pause > ac::kMicGapFill) {
            // Silence must reach the present less kMicGapFill before the sound resumes.
            ASSERT_TRUE(w.wait_for(1s + pause - ac::kMicGapFill));
        }
        for (int i = 0; i < 5; ++i) {
            w.clock.advance(100ms);
            w.send(100ms, 2, w.clock.now());
        }
        w.clock.advance(ac::kMicGapFill);
        const auto length = 1s + pause + 500ms;
        ASSERT_TRUE(w.wait_for(length));
        std::vector<int> expected(10, 1);
        // Worked: ten tenths of 1, then one zero per 100 ms of pause, then five tenths of 2.
        expected.resize(static_cast<std::size_t>(10 + pause / 100ms), 0);
        expected.resize(expected.size() + 5, 2);
        EXPECT_EQ(w.tenths(0ms, length), expected) << "pause " << pause.count();
    }
}

TEST_F(RecordingFixture, AtTheVideosEndWhatWasQueuedAndOwedIsWrittenExactlyUpToItsEnd) {
    // One second of sound waits behind an encoder that does not read while the source ends and
    // the video ends at `end`.
    for (const auto end : {1250ms, 750ms}) {
        ClockedWriter w(0s);
        ASSERT_TRUE(fake::connect_audio_pipe(w.pipe->path()));
        // With the pipe blocked, the writer holds the first chunk while the rest queue behind it.
        fake::block_audio_pipe(w.pipe->path(), true);
        w.send(100ms, 1, w.origin + 100ms);
        w.clock.advance(1s);  // the writer places the first chunk and blocks writing it
        for (int i = 2; i <= 10; ++i)
            w.send(100ms, static_cast<std::uint8_t>(i), w.origin + i * 100ms);
        w.stopped = true;  // the source's server is dropped
        w.timeline->end_ns = (w.origin + end).time_since_epoch().count();
        w.timeline->ended = true;
        fake::block_audio_pipe(w.pipe->path(), false);
        w.end_video(w.origin + end);
        const auto bytes = w.bytes();
        // The file is exactly the video's length: sound past 750 ms is cut, and after 1 s of
        // sound, silence runs up to 1250 ms.
        EXPECT_EQ(bytes.size(), ac::kMicFormat.bytes_in(end)) << "end " << end.count();
        std::vector<int> expected;
        for (int i = 1; i <= 10 && i * 100ms <= end; ++i) expected.push_back(i);
        // tenths() stops at the last whole tenth inside end: for 1250 ms that is 12 tenths, the
        // ten chunks and two of silence; for 750 ms it is seven chunks.
        if (end > 1s) expected.insert(expected.end(), {0, 0});
        EXPECT_EQ(w.tenths(0ms, end), expected) << "end " << end.count();
    }
    // One video-ended record for each of the two cases.
    EXPECT_EQ(texts(logs_.sink(), "audio pipe timeline-test: видео закончилось").size(), 2u);
}

TEST_F(RecordingFixture, APipeIsRefusedWhileItsPathIsTakenAndFreedAtOnceWhenItsServerIsDropped) {
    auto first = ac::create_audio_pipe("mic", ac::kMicSource);
    ASSERT_TRUE(first);
    auto second = ac::create_audio_pipe("mic", ac::kMicSource);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "не удалось создать пайп mic: File exists");
    // Dropping the first server frees the path at once, before its writer has ended.
    first = platform::fail("dropped");  // before any reader connected
    EXPECT_EQ(texts(logs_.sink(),
                    "audio pipe: cancel_pending_io вызван до подключения ffmpeg — нечего отменять")
                  .size(),
              1u);
    auto third = ac::create_audio_pipe("mic", ac::kMicSource);
    EXPECT_TRUE(third) << "the path is free again at once";
    EXPECT_TRUE(
        wait_until([&] { return texts(logs_.sink(), "ffmpeg не подключился").size() == 1; }, 5s))
        << "the writer that never saw a reader ended";
    // The third's writer ends before the test does: it touches the fake pipes, which end with
    // the process.
    third = platform::fail("dropped");
    EXPECT_TRUE(
        wait_until([&] { return texts(logs_.sink(), "ffmpeg не подключился").size() == 2; }, 5s));
}

TEST_F(RecordingFixture, LoopbackPacketsFollowTheirCountUnlessTheSourceSaysSoundWasLost) {
    // Three 100 ms packets, then, 400 ms later, one more: late, or after lost sound.
    struct Case {
        fake::PacketMark mark;
        bool apart;
    };
    for (const auto& c :
         {Case{fake::PacketMark::None, false}, Case{fake::PacketMark::Discontinuity, true}}) {
        // 4800 frames is 100 ms at 48 kHz, and packets come only when the test delivers them.
        fake::set_loopback_script(
            {.packet_frames = 4800, .pacing = fake::LoopbackPacing::OnDemand});
        auto timeline = std::make_shared<ac::VideoTimeline>();
        // Frame 0 is now.
        timeline->origin_ns = platform::steady_clock().now().time_since_epoch().count();
        auto capture = ac::start_system_audio_capture(timeline);
        ASSERT_TRUE(capture) << capture.error().text;
        const std::string path = capture->pipe_path();
        ASSERT_TRUE(fake::connect_audio_pipe(path));
        ASSERT_TRUE(wait_until([] { return fake::running_loopback_clients() == 1; }, 5s));
        fake::deliver_loopback_packets(3);
        const auto delivered = platform::steady_clock().now();
        ASSERT_TRUE(
            wait_until([&] { return platform::steady_clock().now() - delivered >= 400ms; }, 5s));
        // The fourth packet is delivered 400 ms after the first three, which together span 300 ms.
        fake::deliver_loopback_packets(1, c.mark);
        ASSERT_TRUE(wait_until(
            [&] {
                const auto bytes = fake::audio_pipe_bytes(path);
                // Waits until more than 390 ms of sound has reached the pipe, close to the four
                // packets' 400 ms.
                return std::count_if(bytes.begin(), bytes.end(), [](auto b) { return b != 0; }) >
                       static_cast<std::ptrdiff_t>(ac::kLoopbackFormat.bytes_in(390ms));
            },
            5s));
        // The longest silence between the first and the last sound.
        const auto bytes = fake::audio_pipe_bytes(path);
        std::size_t longest = 0, run = 0;
        bool begun = false;
        // Steps one stereo 16-bit frame of four bytes at a time.
        for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
            const bool quiet = std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                           [](auto b) { return b == 0; });
            if (!quiet) {
                if (begun) longest = std::max(longest, run);
                begun = true;
                run = 0;
            } else {
                ++run;
            }
        }
        const auto quiet_for = ac::kLoopbackFormat.duration_of(static_cast<std::int64_t>(longest));
        if (c.apart)
            EXPECT_GE(quiet_for, 250ms) << "after lost sound the packet keeps its own time";
        else
            EXPECT_LT(quiet_for, 1ms) << "a late packet follows the ones before it";
        capture = platform::fail("dropped");
        timeline->ended = true;
        EXPECT_TRUE(wait_until([&] { return !fake::audio_pipe_is_open(path); }, 5s));
    }
}

TEST_F(RecordingFixture, AReaderThatClosesItsEndEndsTheWriterWithOneRecord) {
    auto server = ac::create_audio_pipe("mic", ac::kMicSource);
    ASSERT_TRUE(fake::connect_audio_pipe(server->path()));
    server->chunk_tx().send({1, 2});
    // After the silence from the encoder's connection up to the chunk's time.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto bytes = fake::audio_pipe_bytes(server->path());
            return bytes.size() >= 2 && bytes.back() == 2 && bytes[bytes.size() - 2] == 1;
        },
        5s));
    fake::close_audio_pipe_reader(server->path());
    server->chunk_tx().send({3, 4});
    EXPECT_TRUE(
        wait_until([&] { return !texts(logs_.sink(), "поток-писатель завершён").empty(); }, 5s));
    EXPECT_EQ(texts(logs_.sink(), "запись завершена"),
              std::vector<std::string>{
                  "audio pipe mic: запись завершена (Broken pipe), написано 1 чанков, 2 байт"});
    EXPECT_TRUE(wait_until([&] { return !server->chunk_tx().send({5}); }, 5s))
        << "later sends fail";
}

// ---- The commands ----------------------------------------------------------------------------

// Environment values for the length of a test.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// One flag per slot of the state, true where the slot holds something; Slots{} is all empty.
struct Slots {
    bool mic_pipe, mic_sender, audio_capture, gate, capture;
    friend bool operator==(const Slots&, const Slots&) = default;
};
Slots slots(LocalRecordingState& state) {
    return {state.mic_pipe.with_locked([](auto& s) { return s.has_value(); }),
            state.mic_sender.with_locked([](auto& s) { return s.has_value(); }),
            state.audio_capture.with_locked([](auto& s) { return s.has_value(); }),
            state.video_started.with_locked([](auto& s) { return s != nullptr; }),
            state.capture.with_locked([](auto& s) { return s.has_value(); })};
}

TEST_F(RecordingFixture,
       TheRecordingsFolderIsTheGivenTextUnlessBlankElseDocumentsAndTheNameCountsSeconds) {
    // user-dirs.dirs in XDG_CONFIG_HOME names the documents folder.
    std::ofstream(dir_.path() + "/user-dirs.dirs")
        << "XDG_DOCUMENTS_DIR=\"" << dir_.path() << "/Docs\"\n";
    ScopedEnv config("XDG_CONFIG_HOME", dir_.path());
    // A non-blank folder is used exactly as given, trailing space included.
    EXPECT_EQ(lr::recordings_dir("/r "), "/r ") << "used with its blank";
    // Ideographic and no-break spaces count as blank too.
    for (auto blank : {std::optional<std::string>{}, std::optional<std::string>{""},
                       std::optional<std::string>{" \t\u3000\u00a0"}})
        EXPECT_EQ(lr::recordings_dir(blank), dir_.path() + "/Docs/Tavrix/Recordings");

    // Only whole seconds count, so 900 ms is dropped, and a time before the epoch gives 0.
    EXPECT_EQ(
        lr::recording_file_name(std::chrono::system_clock::time_point(1'700'000'000s) + 900ms),
        "tavrix-recording-1700000000.mp4");
    EXPECT_EQ(lr::recording_file_name(std::chrono::system_clock::time_point(-5s)),
              "tavrix-recording-0.mp4");
}

TEST_F(RecordingFixture, AFolderThatIsNotAnAbsolutePathOrLongerThanAnyPathIsRefusedAtOnce) {
    // A monitor exists, so only the folder can make the start fail.
    fake::add_monitor({});
    struct Case {
        std::string folder, text;
    };
    const std::string relative = "папка записей должна быть абсолютным путём: ";
    // Texts of 30 MiB: refused before they are split into names, and shown cut.
    std::string dotdot = "/tmp";
    while (dotdot.size() < (30u << 20)) dotdot += "/d/..";
    // Texts longer than PATH_MAX - 1 are shown cut, with an ellipsis.
    const std::string shown = dotdot.substr(0, PATH_MAX - 1) + "…";
    for (const auto& c :
         {Case{dotdot, "не удалось создать " + shown + ": File name too long"},
          Case{dotdot.substr(1), relative + dotdot.substr(1, PATH_MAX - 1) + "…"},
          Case{"recordings", relative + "recordings"},
          Case{"tcp://127.0.0.1:5999", relative + "tcp://127.0.0.1:5999"},
          Case{"file:/tmp/x", relative + "file:/tmp/x"}, Case{"~/Videos", relative + "~/Videos"},
          Case{" /tmp", relative + " /tmp"},
          Case{std::string("/tmp/a\0b", 8), "папка записей содержит нулевой символ"}}) {
        SCOPED_TRACE(c.folder.substr(0, 80));
        LocalRecordingState state;
        with_app([&](atrium::AppHandle& app) {
            auto started = start_recording(app, RecordingQuality::Compact, c.folder, std::nullopt,
                                           true, true, state);
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().text, c.text);
            // Every refusal leaves the status and the slots as they were before the start.
            EXPECT_EQ(lr::local_recording_status(state), LocalRecordingStatus{});
            EXPECT_EQ(slots(state), Slots{});
            // Opening the folder refuses it with the same text.
            auto opened = lr::open_local_recording_dir(app, c.folder);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().text, c.text);
        });
    }
    EXPECT_TRUE(fake::spawned_children().empty());
    EXPECT_TRUE(fake::opened_targets_for_testing().empty());
}

TEST_F(RecordingFixture, AFolderReachedThroughAnotherUsersPlaceOrASystemFolderIsRefused) {
    namespace fs = std::filesystem;
    fake::add_monitor({});
    // The folder the planted links point at; it must stay empty.
    const std::string victim = dir_.path() + "/home/.config";
    fs::create_directories(victim);
    fs::create_directory(dir_.path() + "/open");
    // perms::all makes "open" writable by every user, which the start refuses.
    fs::permissions(dir_.path() + "/open", fs::perms::all);
    struct Case {
        std::string folder, reason;
    };
    std::vector<Case> cases = {
        {"/proc/self/cwd", "папка /proc системная (/proc, /sys, /dev)"},
        {"/dev/shm", "папка /dev системная (/proc, /sys, /dev)"},
        {dir_.path() + "/open/recordings",
         "папку " + dir_.path() + "/open может изменить другой пользователь"},
    };
    if (::getuid() == 0) {  // another user's folder and link in /tmp, both planted by root here
        const std::string attdir = dir_.path() + "/attdir", sticky = dir_.path() + "/sticky";
        fs::create_directory(attdir);
        fs::permissions(attdir, fs::perms::all);
        fs::create_directory_symlink(victim, attdir + "/redirect");
        fs::create_directory(sticky);
        fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directory_symlink(victim, sticky + "/redirect");
        // lchown hands the folder and both links to uid 65534, another user; only root may do so.
        for (const auto& planted : {attdir + "/redirect", attdir, sticky + "/redirect"})
            ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
        cases.push_back(
            {attdir + "/redirect", "папку " + attdir + " может изменить другой пользователь"});
        // Even in a sticky folder, a link owned by another user is refused.
        cases.push_back(
            {sticky + "/redirect/x", sticky + "/redirect — ссылка другого пользователя"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string text = "не удалось создать " + c.folder + ": " + c.reason;
        LocalRecordingState state;
        with_app([&](atrium::AppHandle& app) {
            auto started = start_recording(app, RecordingQuality::Compact, c.folder, std::nullopt,
                                           true, true, state);
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().text, text);
            EXPECT_EQ(lr::local_recording_status(state), LocalRecordingStatus{});
            EXPECT_EQ(slots(state), Slots{});
            auto opened = lr::open_local_recording_dir(app, c.folder);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().text, text);
        });
    }
    EXPECT_TRUE(fs::is_empty(victim)) << "nothing is made through a planted link";
    EXPECT_TRUE(fs::is_empty(dir_.path() + "/open"));
    EXPECT_TRUE(fake::spawned_children().empty());
    EXPECT_TRUE(fake::opened_targets_for_testing().empty());
}

TEST_F(RecordingFixture, WithoutUserDirsTheDefaultFolderIsInTheHome) {
    // A desktop without xdg-user-dirs: an empty home, no user-dirs.dirs.
    const std::string home = dir_.path() + "/home";
    std::filesystem::create_directory(home);
    ScopedEnv home_env("HOME", home);
    ScopedEnv config("XDG_CONFIG_HOME", "");  // not absolute: the home's .config
    fake::add_monitor({});
    const std::string folder = home + "/Tavrix/Recordings";
    // Without user-dirs.dirs, the folder is Tavrix/Recordings in the home.
    EXPECT_EQ(lr::recordings_dir(std::nullopt), folder);
    LocalRecordingState state;
    with_app([&](atrium::AppHandle& app) {
        ASSERT_TRUE(lr::open_local_recording_dir(app, std::nullopt));
        EXPECT_EQ(fake::opened_targets_for_testing(), std::vector<std::string>{folder});
        ASSERT_TRUE(start_recording(app, RecordingQuality::Compact, std::nullopt, std::nullopt,
                                    false, false, state));
        EXPECT_TRUE(lr::local_recording_status(state).output_path.starts_with(
            folder + "/tavrix-recording-"));
        EXPECT_TRUE(stop_and_wait(state));
    });
}

// A source that never gives a frame starts no encoder and leaves no file: the stop says so
// instead of answering as if a recording had been made.
TEST_F(RecordingFixture, AStopWithoutAnyFrameFailsAndLeavesNoFile) {
    auto monitor = fake::add_monitor({});
    // The monitor gives no frame on start.
    fake::set_frames(monitor, {.on_start = 0});
    LocalRecordingState state;
    with_app([&](atrium::AppHandle& app) {
        ASSERT_TRUE(start_recording(app, RecordingQuality::Compact, dir_.path(), std::nullopt,
                                    false, false, state));
        const std::string file = lr::local_recording_status(state).output_path;
        auto stopped = stop_and_wait(state);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().text, "запись не сохранена: источник не дал ни одного кадра");
        EXPECT_EQ(lr::local_recording_status(state), LocalRecordingStatus{});
        // The created file is removed.
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(fake::spawned_children().empty());
    });
}

// While a stop's finisher waits for an encoder that takes no frames, a second stop answers at
// once and leaves the first to finish; the client's end waits for that finish.
TEST_F(RecordingFixture, ASecondStopAnswersAtOnceAndTheClientsEndWaitsForTheFileBeingFinished) {
    fake::add_monitor({});
    LocalRecordingState state;
    with_app([&](atrium::AppHandle& app) {
        ASSERT_TRUE(start_recording(app, RecordingQuality::Compact, dir_.path(), std::nullopt,
                                    false, false, state));
        const std::string file = lr::local_recording_status(state).output_path;
        auto child = fake::spawned_children().at(0);
        // The encoder has taken one picture before its writes are blocked.
        ASSERT_TRUE(child.wait_for_writes(1, 5s));
        child.block_writes(true);
        std::atomic<bool> first_answered = false;
        lr::stop_local_recording(state, [&](platform::Result<void> stopped) {
            EXPECT_TRUE(stopped);
            first_answered = true;
        });
        // The first stop leaves the state Finalizing, with the file's path.
        EXPECT_EQ(lr::local_recording_status(state),
                  (LocalRecordingStatus{LocalRecordingStatus::State::Finalizing, file, {}}));
        std::optional<platform::Result<void>> second;
        lr::stop_local_recording(state, [&](platform::Result<void> stopped) { second = stopped; });
        // The second stop answered before it returned.
        ASSERT_TRUE(second);
        EXPECT_TRUE(*second);
        EXPECT_EQ(lr::local_recording_status(state).state, LocalRecordingStatus::State::Finalizing);
        child.block_writes(false);
        // The exit waits for the first stop's finish, so its answer has come by the time this
        // returns.
        lr::stop_local_recording_at_exit(state);
        EXPECT_TRUE(first_answered);
        EXPECT_EQ(lr::local_recording_status(state), LocalRecordingStatus{});
        EXPECT_TRUE(child.input_closed());
    });
}

TEST_F(RecordingFixture, TheFileIsCreatedUnderTheFirstFreeNameAndNothingPlantedIsTouched) {
    namespace fs = std::filesystem;
    const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
    const std::string folder = dir_.path() + "/shared";
    fs::create_directory(folder);
    std::ofstream(dir_.path() + "/private") << "secret";
    // The first two names are links, one to another file and one to nowhere, and the third is
    // someone's file, so the file is created as -4.
    fs::create_symlink(dir_.path() + "/private", folder + "/tavrix-recording-1700000000.mp4");
    fs::create_symlink(folder + "/nowhere", folder + "/tavrix-recording-1700000000-2.mp4");
    std::ofstream(folder + "/tavrix-recording-1700000000-3.mp4") << "theirs";

    auto place = platform::Folder::create(folder);
    ASSERT_TRUE(place);
    auto file = lr::create_recording_file(*place, now);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ((*file)->path(), folder + "/tavrix-recording-1700000000-4.mp4");
    // Owner read and write only.
    EXPECT_EQ(fs::status((*file)->path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::equivalent((*file)->child_path(), (*file)->path()))
        << "the encoder is given that very file";
    EXPECT_FALSE(fs::exists(folder + "/nowhere")) << "no link was followed";
    auto text = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text(dir_.path() + "/private"), "secret");
    EXPECT_EQ(text(folder + "/tavrix-recording-1700000000-3.mp4"), "theirs");

    (*file)->remove_if_empty();
    EXPECT_FALSE(fs::exists(folder + "/tavrix-recording-1700000000-4.mp4"))
        << "a file nothing was written to goes";
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(folder.c_str(), W_OK) != 0) {  // root may write anyway
        auto refused = lr::create_recording_file(*place, now);
        ASSERT_FALSE(refused);
        // The name tried is again -4, the first free one, since the empty file was removed.
        EXPECT_EQ(refused.error().text, "не удалось создать файл записи: open(" + folder +
                                            "/tavrix-recording-1700000000-4.mp4): Permission "
                                            "denied");
    }
}

TEST_F(RecordingFixture, ARecordingWithBothSoundsFeedsTheEncoderAndItsStopEmptiesEverySlot) {
    fake::add_monitor({});
    const std::string folder = dir_.path() + "/a/b";
    LocalRecordingState state;
    with_app([&](atrium::AppHandle& app) {
        ASSERT_TRUE(start_recording(app, RecordingQuality::Quality, folder, std::nullopt, true,
                                    true, state));
        const auto status = lr::local_recording_status(state);
        EXPECT_EQ(status.state, LocalRecordingStatus::State::Recording);
        EXPECT_TRUE(status.output_path.starts_with(folder + "/tavrix-recording-"));
        // All five slots are filled once the start has answered.
        EXPECT_EQ(slots(state), (Slots{true, true, true, true, true}));

        auto again = start_recording(app, RecordingQuality::Quality, folder, std::nullopt, false,
                                     false, state);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text, "запись уже идёт");
        // The refused second start leaves every slot as it was.
        EXPECT_EQ(slots(state), (Slots{true, true, true, true, true}));

        auto child = fake::spawned_children().at(0);  // the fake monitor gave its first frame
        const auto args = child.args();
        // The microphone pipe is the first sound input, at index 16, and the system pipe is at 26,
        // as in the argument tests.
        EXPECT_EQ(args[16], pipe_path("mic"));
        EXPECT_EQ(args[26], pipe_path("system-audio"));
        EXPECT_TRUE(std::filesystem::equivalent(args.back(), status.output_path))
            << "the encoder writes the very file the start created";
        ASSERT_TRUE(fake::connect_audio_pipe(pipe_path("mic")));
        ASSERT_TRUE(fake::connect_audio_pipe(pipe_path("system-audio")));
        lr::push_mic_audio_chunk({9, 9}, std::nullopt, state);
        // Two bytes pushed by the page reach the microphone pipe.
        EXPECT_TRUE(fake::wait_for_audio_pipe_bytes(pipe_path("mic"), 2, 5s));
        // 19200 bytes is 100 ms of 48 kHz stereo 16-bit sound: 4800 frames of 4 bytes.
        EXPECT_TRUE(fake::wait_for_audio_pipe_bytes(pipe_path("system-audio"), 19200, 5s))
            << "the tone flows";
        ASSERT_TRUE(child.wait_for_writes(3, 5s));

        EXPECT_TRUE(stop_and_wait(state));
        EXPECT_EQ(lr::local_recording_status(state), LocalRecordingStatus{});
        // The stop empties every slot and removes both pipes.
        EXPECT_EQ(slots(state), (Slots{}));
        EXPECT_TRUE(child.input_closed());
        EXPECT_TRUE(fake::audio_pipe_paths().empty());
        EXPECT_EQ(
            texts(logs_.sink(), "stop() закрывает аудио-пайпы"),
            std::vector<std::string>{
                "local recording: stop() закрывает аудио-пайпы (mic=true, system_audio=true)"});
        EXPECT_EQ(texts(logs_.sink(), "результат=").size(), 1u);
        EXPECT_TRUE(texts(logs_.sink(), "результат=")[0].ends_with("результат=Ok(())"));
        lr::push_mic_audio_chunk({1}, std::nullopt, state);  // after the stop: dropped
    });
}

TEST_F(RecordingFixture,
       AClosedWindowWithSoundFinalizesAtOnceEndingTheAudioPipesAndTheStatusWaitsForTheStop) {
    auto window = fake::add_window({.pid = 8, .title = "Closing"});
    // The encoder, as ffmpeg does, ends only once every input has ended: a pipe whose writer
    // left but kept its end open would hold it until the kill.
    lr::set_finalize_limits_for_testing({.ffmpeg_exit = 3s});
    LocalRecordingState state;
    with_app([&](atrium::AppHandle& app) {
        ASSERT_TRUE(start_recording(app, RecordingQuality::Compact, dir_.path(),
                                    WindowSelection{8, "Closing"}, true, false, state));
        ASSERT_TRUE(fake::connect_audio_pipe(pipe_path("mic")));
        // Closing the window ends the picture source.
        fake::close_source(window);
        EXPECT_TRUE(wait_until(
            [&] { return texts(logs_.sink(), "audio pipe mic: видео закончилось").size() == 1; },
            5s))
            << "the encoder waits for every input: the pipe ends with the video";
        EXPECT_TRUE(wait_until(
            [&] { return texts(logs_.sink(), "сам подтвердил Terminated").size() == 1; }, 5s));
        // The encoder exited on its own once both the video and the pipe had ended.
        EXPECT_FALSE(fake::spawned_children().at(0).killed());
        // The page is told where the picture ended and why, while it records and at the stop.
        const auto status = lr::local_recording_status(state);
        EXPECT_EQ(status.state, LocalRecordingStatus::State::Recording);
        // The lost text gives the time at which the picture ended, and why.
        EXPECT_TRUE(status.lost.starts_with("изображение закончилось на 0."));
        EXPECT_TRUE(status.lost.ends_with(" с: записываемое окно закрыто")) << status.lost;
        const auto stopped = stop_and_wait(state);
        ASSERT_FALSE(stopped);
        // The stop's error names the file and repeats the lost text.
        EXPECT_EQ(stopped.error().text,
                  "запись сохранена не целиком (" + status.output_path + "): " + status.lost);
        // The window's close already ran finalize, so the stop's own call is skipped.
        EXPECT_EQ(texts(logs_.sink(), "finalize() уже выполнялся").size(), 1u);
        EXPECT_EQ(lr::local_recording_status(state), LocalRecordingStatus{});
    });
}

TEST_F(RecordingFixture, EachFailedStartAnswersItsTextAndLeavesTheDocumentedSlots) {
    fake::add_monitor({});
    fake::add_window({.pid = 55, .title = "Gone soon"});
    std::ofstream(dir_.path() + "/a file") << "x";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> folder;
        std::optional<lr::CaptureTargetSelection> target;
        bool mic, system;
        std::string text;
        Slots left;
    };
    // In the third case, taken holds the microphone pipe's path, so the start's own pipe fails
    // with File exists; the fourth case frees it.
    std::unique_ptr<platform::AudioPipe> taken;
    const std::vector<Case> cases{
        {"folder creation", [] {}, dir_.path() + "/a file/x", std::nullopt, true, true,
         "не удалось создать " + dir_.path() + "/a file/x: Not a directory", Slots{}},
        {"sidecar",
         [] { fake::reset_children_for_testing({.missing_sidecar = "/x/ffmpeg: No such file"}); },
         dir_.path(), std::nullopt, true, true,
         "не найден ffmpeg sidecar: sidecar `ffmpeg`: /x/ffmpeg: No such file", Slots{}},
        {"microphone pipe",
         [&] {
             fake::reset_children_for_testing();
             taken = std::move(*platform::AudioPipe::create(
                 "tavrix-mic-" + std::to_string(platform::current_process_id())));
         },
         dir_.path(), std::nullopt, true, true, "не удалось создать пайп mic: File exists",
         Slots{false, false, false, true, false}},
        {"loopback",
         [&] {
             taken.reset();
             fake::set_loopback_script({.failures = {{fake::LoopbackStep::Initialize, "E_FAIL"}}});
         },
         dir_.path(), std::nullopt, true, true,
         "не удалось инициализировать loopback-захват: E_FAIL", Slots{}},
        {"window process gone", [] { fake::set_loopback_script({.exited_processes = {55}}); },
         dir_.path(), WindowSelection{55, "Gone soon"}, true, true,
         "выбранное окно уже недоступно — выберите источник записи заново", Slots{}},
        {"screen capture", [] { fake::set_loopback_script({}); }, dir_.path(),
         WindowSelection{56, "Never there"}, true, true,
         "выбранное окно уже недоступно — выберите источник записи заново", Slots{}},
    };
    with_app([&](atrium::AppHandle& app) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            LocalRecordingState state;
            c.arrange();
            // Each case gets a fresh state but runs in the same app.
            auto started = start_recording(app, RecordingQuality::Balanced, c.folder, c.target,
                                           c.mic, c.system, state);
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().text, c.text);
            EXPECT_EQ(lr::local_recording_status(state), LocalRecordingStatus{});
            EXPECT_EQ(slots(state), c.left);
            EXPECT_TRUE(fake::spawned_children().empty());
        }
    });
    EXPECT_TRUE(wait_until([] { return fake::audio_pipe_paths().empty(); }, 5s))
        << "no pipe is left behind";
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tavrix-recording-"))
            << "no empty file is left behind: " << entry.path();
    EXPECT_TRUE(wait_until([] { return fake::live_loopback_clients() == 0; }, 5s))
        << "no loopback stream is left running";
}

TEST_F(RecordingFixture, AStartWithSystemSoundAnswersAfterItsWaitWhileTheMainThreadGoesOn) {
    // The call returns at once and the answer comes after the loopback's wait. Meanwhile the
    // status answers at once, a second start is refused as ever, and a stop follows the start's
    // answer and then stops all it began.
    fake::add_monitor({});
    for (const bool stop_meanwhile : {false, true}) {
        SCOPED_TRACE(stop_meanwhile ? "a stop meanwhile" : "a second start meanwhile");
        LocalRecordingState state;
        with_app([&](atrium::AppHandle& app) {
            auto [tx, rx] = platform::mpsc::channel<std::pair<int, platform::Result<void>>>();
            auto start = [&, tx = tx](int n) {
                lr::start_local_recording(app, RecordingQuality::Compact, dir_.path(), std::nullopt,
                                          true, true, state, [tx, n](platform::Result<void> r) {
                                              (void)tx.send({n, std::move(r)});
                                          });
            };
            start(1);
            // The callback has not run yet, though start_local_recording has returned.
            EXPECT_FALSE(rx.try_receive()) << "the call returned before the loopback's wait ended";
            ASSERT_TRUE(wait_until([] { return fake::live_loopback_clients() == 1; }, 5s));
            // The status is answered at once, whatever the start is waiting for.
            EXPECT_EQ(lr::local_recording_status(state).state,
                      LocalRecordingStatus::State::Starting);
            if (stop_meanwhile) {
                std::promise<platform::Result<void>> stopped;
                lr::stop_local_recording(
                    state, [&](platform::Result<void> r) { stopped.set_value(std::move(r)); });
                auto first = rx.receive_for(10s);
                ASSERT_TRUE(first);
                // The start answers first, with success.
                EXPECT_TRUE(first->second);
                EXPECT_TRUE(stopped.get_future().get()) << "the stop follows the start's answer";
            } else {
                start(2);
                std::map<int, platform::Result<void>> answers;
                for (int i = 0; i < 2; ++i) {
                    auto answer = rx.receive_for(10s);
                    ASSERT_TRUE(answer);
                    answers.emplace(answer->first, std::move(answer->second));
                }
                EXPECT_TRUE(answers.at(1));
                ASSERT_FALSE(answers.at(2));
                // The second start is refused, as it would be during a running recording.
                EXPECT_EQ(answers.at(2).error().text, "запись уже идёт");
                EXPECT_EQ(slots(state), (Slots{true, true, true, true, true}));
                EXPECT_TRUE(stop_and_wait(state));
            }
            EXPECT_EQ(lr::local_recording_status(state), LocalRecordingStatus{});
            EXPECT_EQ(slots(state), (Slots{}));
            EXPECT_TRUE(wait_until([] { return fake::live_loopback_clients() == 0; }, 5s))
                << "nothing is left running";
            EXPECT_TRUE(wait_until([] { return fake::audio_pipe_paths().empty(); }, 5s));
        });
    }
}

TEST_F(RecordingFixture, TheSystemSoundIsKeptFromTheStartsAnswerOnHoweverLateTheEncoderStarts) {
    // The monitor gives its first frame, which starts the encoder, 300 ms after the answer: the
    // system sound of that time is in the file, from its very start.
    const auto monitor = fake::add_monitor({});
    // No frame comes on start; the encoder starts only when push_frames gives one.
    fake::set_frames(monitor, {.on_start = 0});
    LocalRecordingState state;
    with_app([&](atrium::AppHandle& app) {
        ASSERT_TRUE(start_recording(app, RecordingQuality::Compact, dir_.path(), std::nullopt,
                                    false, true, state));
        const auto answered = platform::steady_clock().now();
        ASSERT_TRUE(
            wait_until([&] { return platform::steady_clock().now() - answered >= 300ms; }, 5s));
        fake::push_frames(monitor, 1);
        ASSERT_TRUE(fake::connect_audio_pipe(pipe_path("system-audio")));
        // 300 ms of sound: the time from the answer to the first frame.
        const auto head = ac::kLoopbackFormat.bytes_in(300ms);
        ASSERT_TRUE(fake::wait_for_audio_pipe_bytes(pipe_path("system-audio"), head, 5s));
        const auto bytes = fake::audio_pipe_bytes(pipe_path("system-audio"));
        const auto tenth = ac::kLoopbackFormat.bytes_in(10ms);
        // Every 10 ms of that head holds some sound, so none of it became silence.
        for (std::size_t at = 0; at + tenth <= head; at += tenth)
            EXPECT_TRUE(std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + tenth),
                                    [](auto b) { return b != 0; }))
                << "sound " << at / ac::kLoopbackFormat.bytes_in(1ms) << " ms into the file";
        EXPECT_TRUE(stop_and_wait(state));
    });
}

TEST_F(RecordingFixture, AStopWithoutARecordingWarnsWithIdleAndAnswersNull) {
    LocalRecordingState state;
    // A stop without a recording still answers success.
    EXPECT_TRUE(stop_and_wait(state));
    EXPECT_EQ(texts(logs_.sink(), "не из статуса Recording"),
              std::vector<std::string>{
                  "local recording: stop() вызван не из статуса Recording (status=Idle)"});
    // No file size is logged, as there is no file.
    EXPECT_TRUE(texts(logs_.sink(), "размер файла сразу").empty());
}

TEST_F(RecordingFixture, TheExitStopsARunningRecordingAndLeavesAnIdleStateAlone) {
    fake::add_monitor({});
    LocalRecordingState state;
    with_app([&](atrium::AppHandle& app) {
        // With no recording the exit does nothing and logs no stop.
        lr::stop_local_recording_at_exit(state);
        EXPECT_TRUE(texts(logs_.sink(), "stop()").empty()) << "nothing to stop";
        ASSERT_TRUE(start_recording(app, RecordingQuality::Compact, dir_.path(), std::nullopt,
                                    false, false, state));
        // With a recording running, the exit stops it fully before returning.
        lr::stop_local_recording_at_exit(state);
        EXPECT_EQ(lr::local_recording_status(state), LocalRecordingStatus{});
        EXPECT_TRUE(fake::spawned_children().at(0).input_closed());
        EXPECT_EQ(texts(logs_.sink(), "stop() завершён целиком").size(), 1u);
    });
}

TEST_F(RecordingFixture, OpeningTheFolderCreatesItAndHandsItToTheDefaultHandler) {
    with_app([&](atrium::AppHandle& app) {
        const std::string folder = dir_.path() + "/new/rec";
        EXPECT_TRUE(lr::open_local_recording_dir(app, folder));
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_EQ(fake::opened_targets_for_testing(), std::vector<std::string>{folder});
        // From here on, the fake refuses to open anything, with this text.
        fake::reset_desktop_open_for_testing("no handler for inode/directory");
        auto failed = lr::open_local_recording_dir(app, folder);
        ASSERT_FALSE(failed);
        // The open's error carries the handler's text.
        EXPECT_EQ(failed.error().text, "не удалось открыть папку: no handler for inode/directory");
    });
}

}  // namespace
