// A page in the real web view shares the screen and its sound through the real bridge: full
// 1920x1080 frames on its channel, one per acknowledgement, whose pixels show a window of a
// known colour; and, while a tone plays into the test sound server's default output, audio
// messages whose samples carry that tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "support/PageApp.h"
#include "support/Pcm.h"
#include "support/Subprocess.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;
using testing_support::Subprocess;
using testing_support::TempDir;
using testing_support::wait_until;

// A colour no theme paints, so that its pixels on screen are the helper window's alone.
constexpr std::uint8_t kRed = 0x2a, kGreen = 0x8c, kBlue = 0x5e;
// The helper window's size. At +1500+800 it ends at x 1800 and y 1000, inside the 1920x1080 frame,
// so the frame check can demand exactly 300 × 200 = 60000 pixels of the test colour.
constexpr std::uint32_t kWindowWidth = 300, kWindowHeight = 200;
// make_tone receives these values, and the final check measures the captured left channel at 1000
// Hz and wants its level within 0.05 of 0.5.
constexpr double kToneHz = 1000, kToneAmplitude = 0.5;

// The page acknowledges after each of the first four frames but not after the fifth, then waits
// for five frames. It keeps a copy of the first frame and checks that a second start is refused.
// It then gathers audio until 3 × 48000 × 4 = 576000 sample bytes (three seconds of stereo 16-bit
// at 48 kHz) have come in. The audio chunks are joined in arrival order before they are sent back.
constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
(async () => {
  const r = { sizes: [], stamps: [], audioLengths: [], audioStamps: [] };

  let first = null, frames = 0, framesDone;
  const gotFrames = new Promise((resolve) => (framesDone = resolve));
  const video = new A.Channel((buffer) => {
    const view = new DataView(buffer);
    r.sizes.push([view.getUint32(0, true), view.getUint32(4, true), buffer.byteLength]);
    r.stamps.push(Number(view.getBigUint64(8, true)));
    if (!first) first = buffer.slice(0);  // the buffer is valid only during this call
    if (++frames === 5) framesDone();
    else A.invoke("ack_native_screen_share_frame", {});
  });
  r.start = await settle(A.invoke("start_native_screen_share", { target: null, fps: 30, channel: video }));
  r.again = await settle(A.invoke("start_native_screen_share", { target: null, fps: 30, channel: video }));
  if (r.start.error === undefined) await gotFrames;
  r.stop = await settle(A.invoke("stop_native_screen_share", {}));
  if (first) await A.invoke("test_frame", new Uint8Array(first));

  const chunks = [];
  let bytes = 0, audioDone;
  const gotAudio = new Promise((resolve) => (audioDone = resolve));
  const audio = new A.Channel((buffer) => {
    r.audioLengths.push(buffer.byteLength);
    r.audioStamps.push(Number(new DataView(buffer).getBigUint64(0, true)));
    chunks.push(new Uint8Array(buffer.slice(8)));
    bytes += buffer.byteLength - 8;
    if (bytes >= 3 * 48000 * 4) audioDone();
  });
  r.audioStart = await settle(A.invoke("start_native_screen_share_audio", { channel: audio }));
  r.audioAgain = await settle(A.invoke("start_native_screen_share_audio", { channel: audio }));
  if (r.audioStart.error === undefined) await gotAudio;
  r.audioStop = await settle(A.invoke("stop_native_screen_share_audio", {}));
  const pcm = new Uint8Array(bytes);
  let at = 0;
  for (const c of chunks) { pcm.set(c, at); at += c.length; }
  await A.invoke("test_audio", pcm);
  await A.invoke("test_report", r);
})();
</script></body></html>)html";

// Shared between the invoke handler, which runs inside the app, and the assertions that follow the
// run. It holds the page's report, its first frame message as the page received it, and the joined
// audio bytes.
struct Harness {
    std::mutex mutex;  // guards everything below
    Json report;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> audio;
};

// Pixels of the frame message (BGRA after its 16-byte header) that have the test colour.
std::size_t coloured_pixels(const std::vector<std::uint8_t>& message) {
    std::size_t count = 0;
    // Starts at 16 to skip the frame header and steps one 4-byte BGRA pixel at a time. The bound p
    // + 4 <= size drops any trailing partial pixel, so a full 16 + 1920·1080·4 message visits
    // 2073600 pixels.
    for (std::size_t p = 16; p + 4 <= message.size(); p += 4)
        if (message[p] == kBlue && message[p + 1] == kGreen && message[p + 2] == kRed &&
            message[p + 3] == 0xFF)
            ++count;
    return count;
}

TEST(NativeShare, APageReceivesTheScreenAndItsSound) {
    // pacat and the audio capture both need a running sound server, which PULSE_SERVER names.
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server: scripts/test starts one";
    // A window of the test colour, away from the client's own window at the top left.
    TempDir dir;
    // Six hex digits and a terminator fit in these eight bytes, each component printed as two
    // lowercase digits.
    char colour[8];
    std::snprintf(colour, sizeof colour, "%02x%02x%02x", kRed, kGreen, kBlue);
    // The helper receives the ready-file path, the window title, the colour and a WxH+X+Y
    // geometry. The test takes the file's appearance to mean the window is up.
    Subprocess helper(
        {CAPTURE_TEST_WINDOWS, "--ready", dir.path() + "/ready", "--window", "Share Colour", colour,
         std::to_string(kWindowWidth) + "x" + std::to_string(kWindowHeight) + "+1500+800"});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir.path() + "/ready"); }, 10s));
    // A tone into the default output for as long as the test may run.
    const std::string tone_file = dir.path() + "/tone.raw";
    // 60 × 48000 tone units, enough to last the 60 s run limit named below. Each element is
    // written as 2 bytes, the s16le format pacat reads.
    auto tone = testing_support::make_tone(kToneHz, kToneAmplitude, 60 * 48000);
    std::ofstream(tone_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()),
               static_cast<std::streamsize>(tone.size() * 2));
    // Plays the raw file as 48 kHz stereo s16le into the default output, for the audio capture to
    // record.
    Subprocess player({"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                       "--channels=2", "--latency-msec=100", tone_file});

    // Declared before the builder so that it outlives the handler lambda, which captures it by
    // reference.
    Harness h;
    auto context = testing_support::page_app_context("test.native-share", {{"/index.html", kPage}});
    ASSERT_TRUE(context) << context.error().text;
    // Keeps the client's window at the top left, away from the helper window at 1500,800, so that
    // it cannot cover the coloured pixels.
    context->config.windows.front().x = 0;
    context->config.windows.front().y = 0;

    atrium::Builder builder;
    // The native share commands that app_lib::invoke_handler serves expect these two state objects
    // to be managed.
    ASSERT_TRUE(builder.manage(std::make_shared<app_lib::LocalRecordingState>()));
    ASSERT_TRUE(builder.manage(std::make_shared<app_lib::NativeScreenShareState>()));
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        // Stores a binary body under the lock and resolves the page's call with null. A body that
        // is not bytes leaves the target empty, and the size assertions below then fail.
        auto keep_bytes = [&](std::vector<std::uint8_t>& into) {
            std::lock_guard guard(h.mutex);
            if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body))
                into = std::move(*bytes);
            call.responder.resolve(nullptr);
            return true;
        };
        // Only the three test commands are handled here. Every other command, including the share
        // commands, goes to app_lib::invoke_handler.
        if (call.command == "test_frame") return keep_bytes(h.frame);
        if (call.command == "test_audio") return keep_bytes(h.audio);
        if (call.command == "test_report") {
            {
                std::lock_guard guard(h.mutex);
                h.report = std::get<Json>(call.body);
            }
            call.responder.resolve(nullptr);
            // test_report is the page's last call, so exiting with 0 here is what tells the test
            // that the page finished.
            app.exit(0);
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    // Any code other than 0 means the page never reported, as the message below says.
    auto code = testing_support::run_with_limit(*app);
    ASSERT_TRUE(code);
    ASSERT_EQ(*code, 0) << "the page did not report within 60 s";

    // Taken for the assertions as well, keeping the rule that the mutex guards every Harness
    // field.
    std::lock_guard guard(h.mutex);
    const auto& r = h.report;
    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    // A second start while a share is running must be refused with this exact message.
    EXPECT_EQ(r["again"]["error"], "демонстрация экрана уже захватывается нативно");
    EXPECT_EQ(r["stop"], Json::parse(R"({"ok":null})"));
    ASSERT_EQ(r["sizes"].size(), 5u);
    // Each header holds width and height as little-endian uint32 at offsets 0 and 4. The message
    // length is 16 + 1920 × 1080 × 4 = 8294416 bytes.
    for (const auto& size : r["sizes"])
        EXPECT_EQ(size, Json::array({1920, 1080, 16 + 1920 * 1080 * 4}));
    // Each frame's uint64 stamp at offset 8 must not go backwards from one frame to the next.
    const auto stamps = r["stamps"].get<std::vector<std::uint64_t>>();
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    ASSERT_EQ(h.frame.size(), 16u + 1920 * 1080 * 4);
    // Exact equality requires the whole window to be visible with opaque alpha 0xFF, and no other
    // pixel anywhere in this colour.
    EXPECT_EQ(coloured_pixels(h.frame), std::size_t{kWindowWidth} * kWindowHeight)
        << "the frame shows the helper's window whole, and nothing else in its colour";

    EXPECT_EQ(r["audioStart"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["audioAgain"]["error"], "захват звука демонстрации уже запущен");
    EXPECT_EQ(r["audioStop"], Json::parse(R"({"ok":null})"));
    // Each audio message is an 8-byte stamp followed by whole 4-byte stereo 16-bit frames.
    for (const auto& length : r["audioLengths"]) {
        EXPECT_GT(length.get<std::size_t>(), 8u);
        EXPECT_EQ((length.get<std::size_t>() - 8) % 4, 0u);
    }
    const auto audio_stamps = r["audioStamps"].get<std::vector<std::uint64_t>>();
    EXPECT_TRUE(std::is_sorted(audio_stamps.begin(), audio_stamps.end()));
    auto samples = testing_support::samples_of(h.audio);
    auto left = testing_support::channel_of(samples, 0);
    // Three seconds is 144000 samples per channel. pacat's stderr is shown in case playback
    // failed.
    ASSERT_GE(left.size(), 3u * 48000) << player.stderr_text();
    // The test expects both channels to be identical.
    EXPECT_EQ(left, testing_support::channel_of(samples, 1));
    // Takes the median of the 1000 Hz amplitude over 4800-sample blocks (100 ms at 48 kHz), so a
    // few odd blocks cannot move the result.
    const double level = testing_support::block_median(left, 4800, [](const auto& block) {
        return testing_support::tone_amplitude(block, kToneHz);
    });
    EXPECT_NEAR(level, kToneAmplitude, 0.05);
}

}  // namespace
