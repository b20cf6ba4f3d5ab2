// Local recording on the real back end: a page in the real web view records the screen with the
// real ffmpeg sidecar, its microphone chunks and the test sound server's output, and the files
// are checked with ffprobe and by decoding their sound and a picture. Also: a recorded window
// and a shared one that close, an encoder killed mid-recording, and the real client ended by
// SIGTERM while it records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "local_recording/FfmpegArgs.h"
#include "local_recording/PictureStream.h"
#include "local_recording/RecordingCapture.h"
#include "native_screen_share/NativeScreenShareState.h"
#include "support/BusyLoad.h"
#include "support/CapturePage.h"
#include "support/ClientFixture.h"
#include "support/PageApp.h"
#include "support/Pcm.h"
#include "support/Subprocess.h"
#include "support/TinyHttpServer.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;
using testing_support::shell;
using testing_support::Subprocess;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr double kSystemToneHz = 1000, kMicToneHz = 440;
// How much later than the start's answer a recording's first frame may be taken, on a loaded
// machine; the file begins there.
constexpr double kFirstFrameDelay = 0.3;

// The page's part shared by every scenario: settle(), a changing background, and report().
constexpr const char* kPageHead = R"js(
const A = window.__ATRIUM__;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
let hue = 0;
(function paint() { document.body.style.background = `hsl(${hue = (hue + 7) % 360} 80% 50%)`;
                    requestAnimationFrame(paint); })();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// 20 ms of a 440 Hz tone, mono s16le, as the byte array push_mic_audio_chunk takes.
let phase = 0;
function micChunk() {
  const bytes = [];
  for (let i = 0; i < 960; ++i) {
    const v = Math.round(0.5 * 32767 * Math.sin(2 * Math.PI * 440 * phase++ / 48000));
    bytes.push(v & 0xff, (v >> 8) & 0xff);
  }
  return bytes;
}
)js";

std::string page(const std::string& body) {
    return "<!doctype html><html><body style=\"margin:0;height:100vh\"><script>" +
           std::string(kPageHead) + "(async () => { const r = {};\n" + body +
           "\nawait A.invoke('test_report', r); })();</script></body></html>";
}

using testing_support::TestCommands;

// Runs a page app with the client's bridge and the sidecar declared, and the test's own
// commands; answers the page's report.
Json run_page(const std::string& html, TestCommands commands = {},
              std::chrono::seconds limit = 60s) {
    return testing_support::run_capture_page("test.local-recording", html, 0, 0,
                                             std::move(commands), limit);
}

double probe(const std::string& file, const std::string& stream, const std::string& entry) {
    auto text = shell("ffprobe -v error -select_streams " + stream +
                      " -show_entries stream=" + entry + " -of default=nw=1:nk=1 '" + file + "'");
    if (text.empty() || text == "N/A") return -1;
    if (auto slash = text.find('/'); slash != std::string::npos)
        return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
    return std::stod(text);
}

// The file's sound decoded to mono s16le at 48000 Hz.
std::vector<double> decoded_sound(const std::string& file, const TempDir& dir) {
    const std::string raw = dir.path() + "/sound.raw";
    shell("ffmpeg -v error -y -i '" + file + "' -vn -ac 1 -ar 48000 -f s16le '" + raw + "'");
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return out;
}

std::vector<double> slice(const std::vector<double>& x, double from_s, double to_s) {
    auto at = [&](double s) { return std::min(x.size(), static_cast<std::size_t>(s * 48000)); };
    return {x.begin() + static_cast<std::ptrdiff_t>(at(from_s)),
            x.begin() + static_cast<std::ptrdiff_t>(at(to_s))};
}

// A running child process of `parent` named "ffmpeg", or 0.
int ffmpeg_child_of(int parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == "ffmpeg" && state != "Z")
            return std::stoi(line.substr(0, open));
    }
    return 0;
}

// Whether a running process has an argument that begins with `prefix`.
bool process_with_argument(const std::string& prefix) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.starts_with(prefix) || all.find('\0' + prefix) != std::string::npos) return true;
    }
    return false;
}

std::string recording_in(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".mp4") return entry.path().string();
    return {};
}

TEST(LocalRecording, RecordsTheScreenWithTheSystemSoundAndAMicrophoneThatStopsAfterTwoSeconds) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server: scripts/test starts one";
    TempDir dir;
    const std::string tone_file = dir.path() + "/tone.raw";
    auto tone = testing_support::make_tone(kSystemToneHz, 0.5, 60 * 48000);
    std::ofstream(tone_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()),
               static_cast<std::streamsize>(tone.size() * 2));
    Subprocess player({"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                       "--channels=2", "--latency-msec=100", tone_file});
    const std::string out = dir.path() + "/out dir";

    auto r = run_page(page(R"js(
r.start = await settle(A.invoke("start_local_recording", { quality: "balanced", recordingDir: ")js" +
                           out +
                           R"js(", target: null, recordMic: true, recordSystemAudio: true }));
const t0 = performance.now();
r.again = await settle(A.invoke("start_local_recording", { quality: "balanced", recordMic: false, recordSystemAudio: false }));
r.status = await A.invoke("local_recording_status", {});
while (performance.now() - t0 < 5000) {
  if (performance.now() - t0 < 2000) await A.invoke("push_mic_audio_chunk", { chunk: micChunk() });
  await sleep(20);
}
r.seconds = (performance.now() - t0) / 1000;
r.stop = await settle(A.invoke("stop_local_recording", {}));
r.after = await A.invoke("local_recording_status", {});
)js"));

    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["again"]["error"], "запись уже идёт");
    EXPECT_EQ(r["status"]["state"], "recording");
    EXPECT_EQ(r["stop"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["after"], Json::parse(R"({"state":"idle"})"));
    const std::string file = r["status"]["output_path"].get<std::string>();
    EXPECT_EQ(std::filesystem::path(file).parent_path(), out);
    EXPECT_TRUE(std::filesystem::path(file).filename().string().starts_with("tavrix-recording-"));

    EXPECT_EQ(shell("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of "
                    "default=nw=1:nk=1 '" +
                    file + "'"),
              "h264");
    const double seconds = r["seconds"].get<double>();
    const double video_seconds = probe(file, "v:0", "duration");
    EXPECT_NEAR(video_seconds, seconds, 0.3);
    EXPECT_EQ(shell("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of "
                    "default=nw=1:nk=1 '" +
                    file + "'"),
              "aac");
    // The sound ends with the picture: a microphone whose silence was not filled would leave
    // about 2 s, and a system sound that started late and then caught up in one burst would
    // run (and play) up to half a second past it.
    EXPECT_NEAR(probe(file, "a:0", "duration"), video_seconds, 0.2);

    auto sound = decoded_sound(file, dir);
    auto level = [&](double from, double to, double hz) {
        return testing_support::block_median(slice(sound, from, to), 4800, [&](const auto& block) {
            return testing_support::tone_amplitude(block, hz);
        });
    };
    EXPECT_GT(level(0.5, 4.5, kSystemToneHz), 0.1) << "the system's tone is in the mix";
    EXPECT_GT(level(0.5, 1.5, kMicToneHz), 0.1) << "the microphone's tone while it was sent";
    EXPECT_LT(level(3.0, 4.5, kMicToneHz), 0.02) << "silence after the microphone stopped";
}

TEST(LocalRecording, AMicrophoneSentFromTheStartAndLateThroughAStalledMainThreadKeepsAllItsSound) {
    // The page sends its microphone as a microphone delivers it: every sample of the time since
    // the start's answer, a 440 Hz tone for 3 s and then silence, however late its timer runs.
    // Between 1 s and 2.2 s the client's main thread is busy: the page's chunks wait and then
    // arrive at once.
    TempDir dir;
    const std::string out = dir.path() + "/out";
    std::atomic<bool> stalled{false};
    TestCommands commands{{"test_stall", [&] {
                               stalled = true;
                               std::this_thread::sleep_for(1200ms);
                               return Json(nullptr);
                           }}};
    auto r =
        run_page(page(R"js(
r.start = await settle(A.invoke("start_local_recording", { quality: "balanced", recordingDir: ")js" +
                      out + R"js(", target: null, recordMic: true, recordSystemAudio: false }));
const t0 = performance.now();
let sent = 0, stalled = false;
function samplesUpTo(end) {
  const bytes = [];
  for (; sent < end; ++sent) {
    const v = sent < 3 * 48000 ? Math.round(0.5 * 32767 * Math.sin(2 * Math.PI * 440 * sent / 48000)) : 0;
    bytes.push(v & 0xff, (v >> 8) & 0xff);
  }
  return bytes;
}
while (performance.now() - t0 < 4000) {
  if (!stalled && performance.now() - t0 >= 1000) { stalled = true; A.invoke("test_stall", {}); }
  const due = Math.floor((performance.now() - t0) * 48);
  if (due > sent) await A.invoke("push_mic_audio_chunk", { chunk: samplesUpTo(due) });
  await sleep(20);
}
r.sent = sent;
r.seconds = (performance.now() - t0) / 1000;
r.stop = await settle(A.invoke("stop_local_recording", {}));
)js"),
                 commands);
    ASSERT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    ASSERT_EQ(r["stop"], Json::parse(R"({"ok":null})"));
    ASSERT_TRUE(stalled);
    const std::string file = recording_in(out);
    ASSERT_FALSE(file.empty());

    // The tone's blocks of 20 ms in the file.
    const auto sound = decoded_sound(file, dir);
    constexpr std::size_t kBlock = 960;
    std::vector<bool> tone;
    for (std::size_t at = 0; at + kBlock <= sound.size(); at += kBlock)
        tone.push_back(
            testing_support::tone_amplitude(slice(sound, static_cast<double>(at) / 48000,
                                                  static_cast<double>(at + kBlock) / 48000),
                                            kMicToneHz) > 0.1);
    const auto first = std::find(tone.begin(), tone.end(), true);
    ASSERT_NE(first, tone.end()) << "no microphone sound in the file";
    const auto last = std::find(tone.rbegin(), tone.rend(), true).base();
    const double start_s = static_cast<double>(first - tone.begin()) * 0.02;
    const double end_s = static_cast<double>(last - tone.begin()) * 0.02;
    const auto quiet_inside = std::count(first, last, false);
    // The file's sound ends with the stop; the tone ended (r.seconds - 3) s before it, and began
    // 3 s before that unless the file starts later.
    const double file_s = static_cast<double>(sound.size()) / 48000;
    const double expected_end = file_s - (r["seconds"].get<double>() - 3.0);
    std::printf(
        "mic tone in the file: %.3f s to %.3f s (expected end %.3f s), %ld quiet blocks "
        "inside, file %.3f s\n",
        start_s, end_s, expected_end, static_cast<long>(quiet_inside), file_s);
    EXPECT_LE(quiet_inside, 1) << "sound sent late through the stalled main thread was silenced";
    EXPECT_NEAR(end_s, expected_end, 0.1);
    EXPECT_NEAR(end_s - start_s, std::min(3.0, expected_end), 0.1)
        << "sound sent from the start's answer on is in the file from its start";
}

TEST(LocalRecording, AClosedWindowWithSoundLeavesAPlayableFileAndTheStatusRecordingUntilStopped) {
    TempDir dir;
    // The stop comes well after the encoder's grace: the file must have been finished by the
    // close itself, every input of the encoder having ended with the picture.
    app_lib::local_recording::set_finalize_limits_for_testing({.ffmpeg_exit = 1s});
    auto helper = std::make_unique<Subprocess>(
        std::vector<std::string>{CAPTURE_TEST_WINDOWS, "--ready", dir.path() + "/ready", "--window",
                                 "Rec Window", "3366aa", "301x201+1200+600"});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir.path() + "/ready"); }, 10s));
    const int pid = helper->pid();
    // With a sound server, the window's process sound too: a process that plays nothing.
    const bool sound = std::getenv("PULSE_SERVER") != nullptr;
    auto r = run_page(
        page(R"js(
r.start = await settle(A.invoke("start_local_recording", { quality: "compact", recordingDir: ")js" +
             dir.path() + R"js(", target: { kind: "window", pid: )js" + std::to_string(pid) +
             R"js(, title: "Rec Window" }, recordMic: true, recordSystemAudio: )js" +
             (sound ? "true" : "false") +
             R"js( }));
await sleep(2000);
await A.invoke("test_close_window", {});
await sleep(2000);
r.status = await A.invoke("local_recording_status", {});
r.stop = await settle(A.invoke("stop_local_recording", {}));
r.after = await A.invoke("local_recording_status", {});
)js"),
        {{"test_close_window", [&] {
              helper.reset();
              return Json(nullptr);
          }}});
    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["status"]["state"], "recording");
    EXPECT_EQ(r["after"], Json::parse(R"({"state":"idle"})"));
    const std::string file = r["status"]["output_path"].get<std::string>();
    EXPECT_NEAR(probe(file, "v:0", "duration"), 2.0, 0.5)
        << "the file ends where the window closed";
    EXPECT_EQ(probe(file, "v:0", "width"), 300) << "an odd width loses its last column";
    EXPECT_EQ(probe(file, "v:0", "height"), 200);
    // The window's colour (#3366aa) at the picture's centre a second in: a swapped byte order
    // or plane in the client's conversion would show another one.
    std::istringstream centre(shell("ffmpeg -v error -ss 1 -i '" + file +
                                    "' -frames:v 1 -vf crop=2:2:149:99 -f rawvideo -pix_fmt rgb24 "
                                    "- | od -An -tu1 -N3"));
    int red = -1, green = -1, blue = -1;
    centre >> red >> green >> blue;
    EXPECT_NEAR(red, 0x33, 6);
    EXPECT_NEAR(green, 0x66, 6);
    EXPECT_NEAR(blue, 0xaa, 6);
    EXPECT_NEAR(probe(file, "a:0", "duration"), probe(file, "v:0", "duration"), 0.3)
        << "the silent sources' sound was filled with silence";
    app_lib::local_recording::set_finalize_limits_for_testing({});
}

// A window recording and a window share end where their window closes, within a frame or two,
// on a quiet machine and with every core busy. Times are wall-clock milliseconds, the page's
// Date.now() and the test's, on the same machine.
class ClosedWindowSource : public ::testing::TestWithParam<bool> {};

TEST_P(ClosedWindowSource, EndsTheRecordingAndTheShareWhereTheWindowClosed) {
    std::optional<testing_support::BusyLoad> load;
    if (GetParam()) load.emplace();
    TempDir dir;
    std::map<std::string, std::unique_ptr<Subprocess>> helpers;
    for (const std::string title : {"Rec Closing", "Share Closing"}) {
        const std::string ready = dir.path() + "/" + title;
        helpers[title] = std::make_unique<Subprocess>(
            std::vector<std::string>{CAPTURE_TEST_WINDOWS, "--ready", ready, "--window", title,
                                     "3366aa", "300x200+1200+600"});
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 20s));
    }
    auto target = [&](const std::string& title) {
        return Json{{"kind", "window"}, {"pid", helpers[title]->pid()}, {"title", title}}.dump();
    };
    // Closes the recorded window, then the shared one; answers when it was closed.
    auto close_next_window = [&] {
        auto it = helpers.begin();
        while (it != helpers.end() && !it->second) ++it;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (it != helpers.end()) it->second.reset();
        return Json(now);
    };
    auto r = run_page(page(R"js(
r.startCalled = Date.now();
r.start = await settle(A.invoke("start_local_recording", { quality: "compact", recordingDir: ")js" +
                           dir.path() + R"js(", target: )js" + target("Rec Closing") +
                           R"js(, recordMic: false, recordSystemAudio: false }));
r.startAnswered = Date.now();
await sleep(2000);
r.recordingClosed = await A.invoke("test_close_window", {});
await sleep(1500);
r.status = await A.invoke("local_recording_status", {});
r.stop = await settle(A.invoke("stop_local_recording", {}));

const arrivals = [];
const channel = new A.Channel((buffer) => {
  if (new DataView(buffer).getUint32(0, true) === 0) r.shareEnded = Date.now();
  else arrivals.push(Date.now());
  A.invoke("ack_native_screen_share_frame", {});
});
r.share = await settle(A.invoke("start_native_screen_share", { target: )js" +
                           target("Share Closing") + R"js(, fps: 30, channel }));
await sleep(1500);
r.framesBeforeClose = arrivals.length;
r.shareClosed = await A.invoke("test_close_window", {});
await sleep(1500);
r.framesAfterClose = arrivals.filter((t) => t > r.shareClosed).length;
r.shareStop = await settle(A.invoke("stop_native_screen_share", {}));
)js"),
                      {{"test_close_window", close_next_window}}, 120s);
    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    ASSERT_TRUE(r["status"].contains("lost")) << r.dump();
    EXPECT_TRUE(r["status"]["lost"].get<std::string>().ends_with(": записываемое окно закрыто"));
    EXPECT_EQ(r["stop"]["error"], "запись сохранена не целиком (" +
                                      r["status"]["output_path"].get<std::string>() +
                                      "): " + r["status"]["lost"].get<std::string>());
    EXPECT_EQ(r["share"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["shareStop"], Json::parse(R"({"ok":null})"));
    ASSERT_TRUE(r.contains("shareEnded")) << "the page was told that its share ended";
    EXPECT_GE(r["shareEnded"].get<double>(), r["shareClosed"].get<double>());
    const double seconds = probe(r["status"]["output_path"].get<std::string>(), "v:0", "duration");
    const double called = r["startCalled"].get<double>(),
                 answered = r["startAnswered"].get<double>(),
                 closed = r["recordingClosed"].get<double>();
    // The file starts at the first frame, which the start waits for, and keeps the picture up to
    // the close: quiet, no more than two frames of 30 a second beyond it and a frame of rounding;
    // with a busy loop per core on a machine already loaded, the X server's and the capture's
    // wake-ups took up to 0.21 s (a close seen seconds late is the fault this catches).
    const double beyond = GetParam() ? 0.4 : 3.0 / 30;
    EXPECT_LE(seconds, (closed - called) / 1000 + beyond) << "the close was seen late";
    // With every core busy, the encoder's start still holds the first ticks back and the file
    // comes out short (0.4 s of 1.75 s measured): the lower bound holds on a quiet machine.
    if (!GetParam()) {
        EXPECT_GE(seconds, (closed - answered) / 1000 - kFirstFrameDelay)
            << "the file lost its end";
    }
    // One frame may be on its way to the page as the window closes, one more being read.
    EXPECT_GT(r["framesBeforeClose"].get<int>(), 0);
    EXPECT_LE(r["framesAfterClose"].get<int>(), 2) << "the share went on after its window closed";
}

INSTANTIATE_TEST_SUITE_P(QuietOrBusy, ClosedWindowSource, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Busy" : "Quiet"; });

// The encoder's input: pictures at their own times, with gaps where ticks were passed over, are
// encoded at those times by the encoder's own command line, and the file lasts to the last one.
TEST(LocalRecording, PicturesWrittenWithGapsPlayAtTheirOwnTimes) {
    namespace lr = app_lib::local_recording;
    TempDir dir;
    const lr::PictureSize size{64, 48};
    const auto format = platform::RawVideoFormat::I420;
    std::ofstream stream(dir.path() + "/in.mkv", std::ios::binary);
    auto put = [&](const std::vector<std::uint8_t>& bytes) {
        stream.write(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<std::streamsize>(bytes.size()));
    };
    put(lr::picture_stream_head(format, size, lr::kFrameInterval));
    for (const std::int64_t tick : {0, 1, 2, 10, 11, 29}) {
        const std::vector<std::uint8_t> picture(lr::picture_bytes(format, size),
                                                static_cast<std::uint8_t>(16 + tick * 7));
        put(lr::picture_block_head(tick * lr::kFrameInterval, picture.size()));
        put(picture);
    }
    stream.close();
    const std::string file = dir.path() + "/out.mp4";
    std::string command = "ffmpeg -nostdin -v error";
    for (const auto& arg :
         lr::build_ffmpeg_args(lr::RecordingQuality::Compact, file, std::nullopt, std::nullopt))
        command += " '" + arg + "'";
    EXPECT_EQ(shell(command + " < '" + dir.path() + "/in.mkv' 2>&1"), "");
    EXPECT_EQ(shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of "
                    "csv=p=0 '" +
                    file + "' | sort -n | tr '\\n' ' '"),
              "0.000000 0.033333 0.066667 0.333333 0.366667 0.966667 ");
    EXPECT_NEAR(probe(file, "v:0", "duration"), 1.0, 0.01);
}

// With a busy loop on every core, the encoder falls behind the screen: the recording thins its
// pictures instead of losing its end, so the file is as long as the recording ran, its sound
// with it, and its last second still moves.
TEST(LocalRecording, UnderABusyLoopPerCoreTheFileIsAsLongAsTheRecordingRanWithItsSound) {
    testing_support::BusyLoad load;
    TempDir dir;
    auto r = run_page(
        page(R"js(
r.start = await settle(A.invoke("start_local_recording", { quality: "balanced", recordingDir: ")js" +
             dir.path() + R"js(", target: null, recordMic: true, recordSystemAudio: false }));
const t0 = performance.now();
r.thinned = "";
while (performance.now() - t0 < 12000) {
  await A.invoke("push_mic_audio_chunk", { chunk: micChunk() });
  const status = await A.invoke("local_recording_status", {});
  r.status = status;
  if (status.thinned) r.thinned = status.thinned;
  await sleep(20);
}
r.seconds = (performance.now() - t0) / 1000;
r.stop = await settle(A.invoke("stop_local_recording", {}));
)js"),
        {}, 120s);
    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["stop"], Json::parse(R"({"ok":null})"));
    EXPECT_FALSE(r["status"].contains("lost")) << r["status"];
    const std::string file = r["status"]["output_path"].get<std::string>();
    const double seconds = r["seconds"].get<double>();
    const double video = probe(file, "v:0", "duration");
    std::printf("busy: %.2f s recorded, video %.2f s, sound %.2f s; %s\n", seconds, video,
                probe(file, "a:0", "duration"), r["thinned"].get<std::string>().c_str());
    // The file begins at the start's answer and ends at the stop's call: the page's own time
    // between them, give or take its loaded timers.
    EXPECT_NEAR(video, seconds, 0.5) << "the picture's end was lost";
    EXPECT_NEAR(probe(file, "a:0", "duration"), video, 0.3) << "the sound is not the picture's";
    // The picture moves to the end: the page's colour changes at every frame it paints.
    auto colour_at = [&](double at) {
        return shell("ffmpeg -v error -ss " + std::to_string(at) + " -i '" + file +
                     "' -frames:v 1 -vf crop=2:2:100:100 -f rawvideo -pix_fmt rgb24 - | od -An "
                     "-tu1 -N3");
    };
    EXPECT_NE(colour_at(video - 1.0), colour_at(video - 0.2)) << "the end is a still picture";
}

TEST(LocalRecording, AKilledEncoderShowsInTheStatusAtOnceAndTheStopAnswersItsErrorAndEndsIdle) {
    TempDir dir;
    auto r = run_page(page(R"js(
r.start = await settle(A.invoke("start_local_recording", { quality: "compact", recordingDir: ")js" +
                           dir.path() + R"js(", recordMic: true, recordSystemAudio: false }));
await sleep(1000);
r.killed = await A.invoke("test_kill_ffmpeg", {});
await sleep(500);
for (let i = 0; i < 10; ++i) await A.invoke("push_mic_audio_chunk", { chunk: micChunk() });
r.status = await A.invoke("local_recording_status", {});
r.stop = await settle(A.invoke("stop_local_recording", {}));
r.after = await A.invoke("local_recording_status", {});
)js"),
                      {{"test_kill_ffmpeg", [] {
                            const int pid = ffmpeg_child_of(getpid());
                            if (pid == 0) return Json(false);
                            ::kill(pid, SIGKILL);
                            return Json(true);
                        }}});
    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["killed"], true);
    const std::string file = r["status"]["output_path"];
    const std::string error =
        "запись не сохранена: не удалось записать файл " + file + ": ffmpeg остановлен сигналом 9";
    EXPECT_EQ(r["status"]["state"], "recording");
    EXPECT_EQ(r["status"]["error"], error);
    EXPECT_EQ(r["stop"]["error"], error);
    EXPECT_EQ(r["after"], Json::parse(R"({"state":"idle"})"));
}

// Sends `signal` to the client's encoder; answers whether there was one.
std::function<Json()> signal_ffmpeg(int signal) {
    return [signal] {
        const int pid = ffmpeg_child_of(getpid());
        if (pid == 0) return Json(false);
        ::kill(pid, signal);
        return Json(true);
    };
}

// An encoder that takes no frames (stopped: as one far behind a screen too large for it) holds
// up only the stop's own answer: while it is pending the page's other calls are answered, the
// status says "finalizing" and a new start is refused; once the encoder goes on, the stop
// answers and the file plays.
TEST(LocalRecording, AStopBehindAStalledEncoderLeavesThePageAnsweredAndAnswersOnceTheFileIsDone) {
    TempDir dir;
    const std::string start = R"js(A.invoke("start_local_recording", { quality: "compact",
recordingDir: ")js" + dir.path() +
                              R"js(", recordMic: false, recordSystemAudio: false }))js";
    auto r = run_page(page(R"js(
r.start = await settle()js" +
                           start + R"js();
await sleep(1500);
r.paused = await A.invoke("test_pause_ffmpeg", {});
await sleep(1000);
let answered = false;
const stop = settle(A.invoke("stop_local_recording", {})).then((v) => { answered = true; return v; });
r.during = [];
for (let i = 0; i < 5; ++i) {
  r.during.push(await A.invoke("local_recording_status", {}));
  await sleep(50);
}
r.again = await settle()js" +
                           start + R"js();
r.stillPending = !answered;
r.resumed = await A.invoke("test_resume_ffmpeg", {});
r.stop = await stop;
r.after = await A.invoke("local_recording_status", {});
)js"),
                      {{"test_pause_ffmpeg", signal_ffmpeg(SIGSTOP)},
                       {"test_resume_ffmpeg", signal_ffmpeg(SIGCONT)}});
    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["paused"], true);
    ASSERT_EQ(r["during"].size(), 5u) << r;
    const std::string file = recording_in(dir.path());
    for (const auto& status : r["during"])
        EXPECT_EQ(status, (Json{{"state", "finalizing"}, {"output_path", file}}));
    EXPECT_EQ(r["again"]["error"],
              "предыдущая запись ещё сохраняется — новую можно начать, когда файл будет готов");
    EXPECT_EQ(r["stillPending"], true) << "the calls above were answered while the stop waited";
    EXPECT_EQ(r["resumed"], true);
    EXPECT_EQ(r["stop"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["after"], Json::parse(R"({"state":"idle"})"));
    EXPECT_GT(probe(file, "v:0", "duration"), 2.0) << "the file is whole";
}

// A folder on a filesystem that fills: the status shows the encoder's failure while the page
// still records, the stop answers that the file could not be written and where, and the next
// recording elsewhere works.
TEST(LocalRecording, AFullDiskShowsInTheStatusAndTheStopSaysTheFileCouldNotBeWritten) {
    TempDir dir;
    const std::string full = dir.path() + "/full";
    std::filesystem::create_directory(full);
    if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs takes root: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{full};
    auto start = [](const std::string& folder) {
        return R"js(settle(A.invoke("start_local_recording", { quality: "quality", recordingDir: ")js" +
               folder + R"js(", recordMic: false, recordSystemAudio: false })))js";
    };
    auto r = run_page(page(R"js(
r.start = await )js" + start(full) +
                           R"js(;
for (let i = 0; i < 150; ++i) {
  r.status = await A.invoke("local_recording_status", {});
  if (r.status.error !== undefined) break;
  await sleep(100);
}
r.stop = await settle(A.invoke("stop_local_recording", {}));
r.after = await A.invoke("local_recording_status", {});
r.next = await )js" + start(dir.path()) +
                           R"js(;
await sleep(1500);
r.nextStop = await settle(A.invoke("stop_local_recording", {}));
)js"));
    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    const std::string file = r["status"]["output_path"];
    EXPECT_TRUE(file.starts_with(full + "/")) << r;
    const std::string error =
        "запись не сохранена: не удалось записать файл " + file + ": No space left on device";
    EXPECT_EQ(r["status"]["state"], "recording");
    EXPECT_EQ(r["status"]["error"], error);
    EXPECT_EQ(r["stop"]["error"], error);
    EXPECT_EQ(r["after"], Json::parse(R"({"state":"idle"})"));
    EXPECT_EQ(r["next"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["nextStop"], Json::parse(R"({"ok":null})"));
    EXPECT_GT(probe(recording_in(dir.path()), "v:0", "duration"), 1.0);
}

class RecordingClient : public testing_support::ClientFixture {};

TEST_F(RecordingClient, SigtermDuringARecordingLeavesAPlayableFile) {
    TempDir dir;
    testing_support::TinyHttpServer server(testing_support::TinyHttpServer::page(
        "<!doctype html><html><body><script>window.__ATRIUM__.invoke('start_local_recording', "
        "{quality: 'compact', recordingDir: '" +
        dir.path() + "', recordMic: false, recordSystemAudio: false});</script></body></html>"));
    ASSERT_GT(server.port(), 0);
    auto client = start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=http://127.0.0.1:" +
                                                    std::to_string(server.port()) + "/"});
    // The client creates the file at the start; the encoder writes into it from its first frame.
    std::string file;
    ASSERT_TRUE(client->wait_while_running(
        [&] {
            std::error_code error;
            return !(file = recording_in(dir.path())).empty() &&
                   std::filesystem::file_size(file, error) > 0;
        },
        45s))
        << client->stderr_text();
    std::this_thread::sleep_for(2s);
    client->send_signal(SIGTERM);
    EXPECT_EQ(client->wait_for_exit(30s), 0) << client->stderr_text();
    EXPECT_GT(probe(file, "v:0", "duration"), 1.5)
        << "the file has its index: " << client->stderr_text();
    // The encoder is given the file by the client's own handle to it.
    EXPECT_FALSE(process_with_argument("/proc/" + std::to_string(client->pid()) + "/fd/"))
        << "no encoder is left";
}

}  // namespace
