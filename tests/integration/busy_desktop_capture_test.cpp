// The real client captures a desktop as users have it: a dozen other programs' windows on the
// screen (and its own hidden overlay windows, marked to be left out of its captures). A page
// shares the monitor at fps 30 and records it for 8 s; the share keeps its rate and the file has
// the length the page recorded. The same while the page animates a full-window canvas, and with
// fifty other windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>

#include "atrium/Config.h"
#include "support/ClientFixture.h"
#include "support/OtherWindows.h"
#include "support/Subprocess.h"
#include "support/TinyHttpServer.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;
using testing_support::shell;
using testing_support::TempDir;

// A share at fps 30 to a page that acknowledges at once must hold at least this rate. It is no
// more because a debug build on two busy cores delivers 7 to 14 frames a second whatever the
// windows; a capture that waits for the window tree at every frame delivered none.
constexpr double kLeastShareFps = 3;
// The file runs from the recording's first frame to its stop: at most the time from the page's
// start call to the stop's answer, and two frames of 30 per second for rounding; at least the
// time from the start's answer to the stop call, less the first frame's delay after that answer
// on a loaded machine.
constexpr double kTwoFrames = 2.0 / 30;
constexpr double kFirstFrameDelay = 0.3;

// The page: a full-window canvas animated at every frame when asked for, else a background
// whose colour changes at every frame; then a share of the monitor, counted over 4 s from its
// first frame, and an 8 s recording. Times are the page's own clock, in seconds.
std::string page(bool canvas, const std::string& folder) {
    return std::string(R"html(<!doctype html><html><body style="margin:0;overflow:hidden">
<canvas id="c" style="display:block"></canvas><script>
const A = window.__ATRIUM__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => performance.now() / 1000;
async function settle(promise) { try { return { ok: await promise }; } catch (e) { return { error: e }; } }
let hue = 0;
if ()html") +
           (canvas ? "true" : "false") + R"html() {
  const c = document.getElementById("c"), g = c.getContext("2d");
  (function paint(t) {
    c.width = innerWidth; c.height = innerHeight;
    g.fillStyle = `hsl(${hue = (hue + 3) % 360} 80% 50%)`;
    g.fillRect(0, 0, c.width, c.height);
    for (let i = 0; i < 40; ++i) {
      g.fillStyle = `hsl(${(hue + i * 9) % 360} 90% 60%)`;
      g.fillRect((t / 3 + i * 97) % c.width, (t / 5 + i * 53) % c.height, 120, 80);
    }
    requestAnimationFrame(paint);
  })(0);
} else {
  (function paint() { document.body.style.background = `hsl(${hue = (hue + 7) % 360} 80% 50%)`;
                      requestAnimationFrame(paint); })();
}
(async () => {
  const r = {};
  let frames = 0;
  const channel = new A.Channel(() => { ++frames; A.invoke("ack_native_screen_share_frame", {}); });
  r.share = await settle(A.invoke("start_native_screen_share", { target: null, fps: 30, channel }));
  const asked = now();
  while (frames === 0 && now() - asked < 20) await sleep(10);
  const first = frames, from = now();
  await sleep(4000);
  r.shareFps = (frames - first) / (now() - from);
  r.shareStop = await settle(A.invoke("stop_native_screen_share", {}));

  r.startCalled = now();
  r.start = await settle(A.invoke("start_local_recording", { quality: "compact", recordingDir: )html" +
           Json(folder).dump() + R"html(, recordMic: false, recordSystemAudio: false }));
  r.started = now();
  r.status = await A.invoke("local_recording_status", {});
  while (now() - r.started < 8) await sleep(100);
  r.stopCalled = now();
  r.stop = await settle(A.invoke("stop_local_recording", {}));
  r.stopped = now();
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
})();
</script></body></html>)html";
}

double video_seconds(const std::string& file) {
    auto text = shell(
        "ffprobe -v error -select_streams v:0 -show_entries stream=duration -of "
        "default=nw=1:nk=1 '" +
        file + "'");
    return text.empty() || text == "N/A" ? -1 : std::stod(text);
}

struct Desktop {
    int other_windows;
    bool canvas;  // the page animates a full-window canvas
};

void PrintTo(const Desktop& d, std::ostream* out) {
    *out << d.other_windows << " other windows" << (d.canvas ? ", a canvas page" : "");
}

class BusyDesktopCapture : public testing_support::ClientFixture,
                           public ::testing::WithParamInterface<Desktop> {};

TEST_P(BusyDesktopCapture, ShareKeepsItsRateAndRecordingItsLengthAmongOtherWindows) {
    testing_support::OtherWindows others(CAPTURE_TEST_WINDOWS, GetParam().other_windows);
    ASSERT_TRUE(others.ready());
    TempDir folder;
    std::mutex mutex;
    std::string report_text;  // guarded by mutex
    const std::string html = page(GetParam().canvas, folder.path());
    testing_support::TinyHttpServer server([&](const testing_support::HttpRequest& request) {
        if (request.path == "/report") {
            std::lock_guard guard(mutex);
            report_text = request.body;
            return testing_support::HttpAnswer{};
        }
        return testing_support::TinyHttpServer::page(html)(request);
    });
    ASSERT_GT(server.port(), 0);
    auto client =
        start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server.origin() + "/"});
    auto reported = [&] {
        std::lock_guard guard(mutex);
        return !report_text.empty();
    };
    ASSERT_TRUE(client->wait_while_running(reported, 120s)) << client->stderr_text();
    Json r;
    {
        std::lock_guard guard(mutex);
        r = Json::parse(report_text);
    }
    EXPECT_EQ(r["share"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["shareStop"], Json::parse(R"({"ok":null})"));
    EXPECT_GE(r["shareFps"].get<double>(), kLeastShareFps);

    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["stop"], Json::parse(R"({"ok":null})"));
    ASSERT_EQ(r["status"]["state"], "recording") << r.dump();
    const double seconds = video_seconds(r["status"]["output_path"].get<std::string>());
    const double shortest = r["stopCalled"].get<double>() - r["started"].get<double>();
    const double longest = r["stopped"].get<double>() - r["startCalled"].get<double>();
    EXPECT_GE(seconds, shortest - kFirstFrameDelay) << "the page recorded for " << shortest << " s";
    EXPECT_LE(seconds, longest + kTwoFrames) << "the page recorded for " << longest << " s";
}

INSTANTIATE_TEST_SUITE_P(Desktops, BusyDesktopCapture,
                         ::testing::Values(Desktop{12, false}, Desktop{12, true},
                                           Desktop{50, false}),
                         [](const auto& info) {
                             return std::to_string(info.param.other_windows) + "WindowsAnd" +
                                    (info.param.canvas ? "FullWindowCanvas" : "ChangingBackground");
                         });

}  // namespace
