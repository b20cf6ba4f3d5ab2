// Capture, share and recording on a desktop of three monitors of different sizes, the primary
// one not at the origin (support/MonitorDesktop.h), as a user with several monitors has it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "atrium/App.h"
#include "capture_spike/CaptureSpike.h"
#include "lib/CommandBridge.h"
#include "local_recording/CaptureSession.h"
#include "local_recording/CaptureTargetJson.h"
#include "local_recording/CaptureTargets.h"
#include "platform/WebView.h"
#include "remote_control/RemoteControlCommands.h"
#include "support/CapturePage.h"
#include "support/CaptureWindows.h"
#include "support/MonitorDesktop.h"
#include "support/PageApp.h"
#include "support/Png.h"
#include "support/Screenshot.h"
#include "video_overlay_spike/VideoOverlaySpike.h"

namespace {

using atrium::Json;
using testing_support::MonitorDesktop;
using testing_support::TempDir;
using testing_support::TestWindows;
namespace lr = app_lib::local_recording;

struct Area {
    int x, y, width, height;
    bool operator==(const Area&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Area& a) {
    return out << a.width << "x" << a.height << "+" << a.x << "+" << a.y;
}

// The monitors as `xrandr --listmonitors` prints them, in its order.
std::vector<Area> xrandr_monitors(const MonitorDesktop& desktop) {
    std::vector<Area> out;
    std::istringstream lines(desktop.run("xrandr --listmonitors"));
    std::string line;
    std::getline(lines, line);  // "Monitors: N"
    while (std::getline(lines, line)) {
        // " 0: +*DUMMY0 1920/508x1080/286+1280+0  DUMMY0"
        std::istringstream fields(line);
        std::string index, name, geometry;
        fields >> index >> name >> geometry;
        Area a{};
        char slash = 0, by = 0;
        int mm = 0;
        std::istringstream g(geometry);
        g >> a.width >> slash >> mm >> by >> a.height >> slash >> mm >> a.x >> a.y;
        out.push_back(a);
    }
    return out;
}

// The monitors as the windows see them (the web-view host's list); `primary` gets the index of
// the one marked primary.
std::vector<Area> framework_monitors(std::size_t* primary = nullptr) {
    static const bool gtk = gtk_init_check(nullptr, nullptr);
    EXPECT_TRUE(gtk);
    // The display of this test's desktop, whichever GTK opened first.
    GdkDisplay* display = gdk_display_open(std::getenv("DISPLAY"));
    EXPECT_TRUE(display);
    if (!display) return {};
    gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
    auto host = platform::make_webview_host();
    EXPECT_TRUE(host);
    std::vector<Area> out;
    if (!host) return out;
    for (const auto& m : (*host)->monitors()) {
        if (m.primary && primary) *primary = out.size();
        out.push_back(
            {int(m.position.x), int(m.position.y), int(m.size.width), int(m.size.height)});
    }
    return out;
}

// A capture handler that takes frames and keeps nothing.
class NoHandler final : public platform::CaptureHandler {
  public:
    static platform::Result<std::unique_ptr<NoHandler>> create() {
        return std::make_unique<NoHandler>();
    }
    platform::Result<void> handle_frame(const platform::Frame&, platform::FrameControl&) override {
        return {};
    }
    platform::Result<void> handle_closed() override { return {}; }
};

TEST(ThreeMonitors, TargetListHasEveryMonitorWithAThumbnailOfItsShapeInTheWindowsOrder) {
    MonitorDesktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << desktop.error();

    std::vector<std::pair<std::uint32_t, std::uint32_t>> thumbnails;
    std::vector<atrium::Json> selections;
    for (const auto& target : testing_support::scanned_targets()) {
        if (target["selection"]["kind"] != "monitor") continue;
        selections.push_back(target["selection"]);
        auto image =
            testing_support::decode_png_data_url(target["thumbnailDataUrl"].get<std::string>());
        ASSERT_TRUE(image) << target["title"];
        thumbnails.emplace_back(image->width, image->height);
    }
    // 320 pixels wide, each as high as its monitor's shape makes it: 1920x1080, 1280x1024 and
    // 1024x768 in RandR's order, the primary first.
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(thumbnails, (std::vector<Size>{{320, 180}, {320, 256}, {320, 240}}));
    ASSERT_EQ(selections.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(selections[i], (atrium::Json{{"kind", "monitor"}, {"index", i + 1}}));
    std::size_t primary = 99;
    EXPECT_EQ(
        framework_monitors(&primary),
        (std::vector<Area>{{1280, 0, 1920, 1080}, {0, 0, 1280, 1024}, {3200, 200, 1024, 768}}));
    EXPECT_EQ(primary, 0u);
}

// A monitor set over part of the screen is one more monitor for the captures and the windows
// alike, at the same place in both lists; one set beyond the screen is listed by both too, but
// a capture of it, which could never give a frame, is refused at its start.
TEST(ThreeMonitors, MonitorsSetOverPartsOfTheScreenAreTheSameToTheCapturesAndTheWindows) {
    MonitorDesktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    desktop.run("xrandr --setmonitor HALF 960/254x1080/286+1280+0 none");
    desktop.run("xrandr --setmonitor BEYOND 800/200x600/150+4000+1500 none");
    const auto listed = xrandr_monitors(desktop);
    ASSERT_EQ(listed.size(), 5u) << desktop.run("xrandr --listmonitors");
    EXPECT_EQ(framework_monitors(), listed);
    auto monitors = platform::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error().text;
    ASSERT_EQ(monitors->size(), listed.size());

    // The target list shows the half at its place and leaves out the one beyond the screen.
    const std::size_t half = std::find(listed.begin(), listed.end(), Area{1280, 0, 960, 1080}) -
                             listed.begin(),
                      beyond = std::find(listed.begin(), listed.end(), Area{4000, 1500, 800, 600}) -
                               listed.begin();
    std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> thumbnails;
    for (const auto& target : testing_support::scanned_targets()) {
        if (target["selection"]["kind"] != "monitor") continue;
        auto image =
            testing_support::decode_png_data_url(target["thumbnailDataUrl"].get<std::string>());
        ASSERT_TRUE(image);
        thumbnails[target["selection"]["index"].get<std::uint64_t>()] = {image->width,
                                                                         image->height};
    }
    EXPECT_EQ(thumbnails.size(), 4u);
    EXPECT_EQ(thumbnails[half + 1], std::pair(320u, 360u));
    EXPECT_FALSE(thumbnails.contains(beyond + 1));

    for (auto use : {lr::CaptureUse::Share, lr::CaptureUse::Recording}) {
        auto source = lr::resolve_capture_target(lr::MonitorSelection{beyond + 1}, use);
        ASSERT_TRUE(source) << source.error().text;
        auto started = platform::start_capture(*source, lr::kCaptureSettings,
                                               platform::handler_kind<NoHandler>());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text, "the monitor 800x600+4000+1500 does not lie on the screen");
    }
}

// Without a target the share, the recording and the capture test take the primary monitor:
// the one RandR names primary, else the one at the origin.
TEST(ThreeMonitors, WithoutATargetThePrimaryMonitorIsTaken) {
    MonitorDesktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    struct Case {
        const char* change;
        Area primary;
    };
    for (const Case& c :
         {Case{"", {1280, 0, 1920, 1080}}, Case{"xrandr --noprimary", {0, 0, 1280, 1024}}}) {
        SCOPED_TRACE(c.change);
        desktop.run(c.change);
        std::size_t marked = 99;
        const auto windows = framework_monitors(&marked);
        ASSERT_LT(marked, windows.size());
        EXPECT_EQ(windows[marked], c.primary) << "the windows' primary monitor";
        for (auto use : {lr::CaptureUse::Share, lr::CaptureUse::Recording}) {
            auto source = lr::resolve_capture_target(std::nullopt, use);
            ASSERT_TRUE(source) << source.error().text;
            EXPECT_EQ(platform::monitor_device_number(std::get<platform::MonitorHandle>(*source)),
                      marked + 1);
        }
        TempDir dir;
        auto saved = app_lib::capture_spike::capture_spike_grab_frames(std::nullopt, dir.path(), 1);
        ASSERT_TRUE(saved && saved->size() == 1u);
        auto image = testing_support::decode_png_file(saved->front());
        ASSERT_TRUE(image);
        EXPECT_EQ(std::pair(int(image->width), int(image->height)),
                  std::pair(c.primary.width, c.primary.height));
    }
}

// A page shares and records the primary monitor (no target), the second and the third: each
// share's first frame and each recording have the size of their monitor and show what lies on
// it, a window of its own colour covering it.
constexpr const char* kSharePage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const targets = [null, { kind: "monitor", index: 2 }, { kind: "monitor", index: 3 }];
(async () => {
  const r = { shares: [], recordings: [] };
  for (const target of targets) {
    let arrived;
    const first = new Promise((resolve) => (arrived = resolve));
    const video = new A.Channel((buffer) => arrived(buffer.slice(0)));
    const share = { start: await settle(A.invoke("start_native_screen_share", { target, fps: 30, channel: video })) };
    if (share.start.error === undefined) {
      const frame = await Promise.race([first, sleep(10000).then(() => null)]);
      if (frame) {
        const v = new DataView(frame);
        const width = v.getUint32(0, true), height = v.getUint32(4, true);
        const at = (x, y) => Array.from(new Uint8Array(frame, 16 + (y * width + x) * 4, 4));
        share.size = [width, height];
        share.pixels = [at(5, 5), at(width >> 1, height >> 1), at(width - 5, height - 5)];
      }
    }
    share.stop = await settle(A.invoke("stop_native_screen_share", {}));
    r.shares.push(share);
  }
  for (const target of targets) {
    const recording = { start: await settle(A.invoke("start_local_recording", {
      quality: "balanced", recordingDir: RECORDING_DIR, target, recordMic: false, recordSystemAudio: false })) };
    recording.file = (await A.invoke("local_recording_status", {})).output_path;
    await sleep(1500);
    recording.stop = await settle(A.invoke("stop_local_recording", {}));
    r.recordings.push(recording);
  }
  await A.invoke("test_report", r);
})();
</script></body></html>)html";

Json run_share_page(const std::string& recording_dir) {
    std::string html = kSharePage;
    html.replace(html.find("RECORDING_DIR"), 13, Json(recording_dir).dump());
    // On the primary monitor, away from the others.
    return testing_support::run_capture_page("test.monitors", html, 1500, 100, {},
                                             std::chrono::seconds(120));
}

// The first picture of `file`, or none.
std::optional<testing_support::DecodedImage> picture_of(const std::string& file,
                                                        const TempDir& dir) {
    const std::string png = dir.path() + "/picture.png";
    testing_support::shell("ffmpeg -nostdin -v error -y -i '" + file +
                           "' -frames:v 1 -pix_fmt rgba '" + png + "'");
    return testing_support::decode_png_file(png);
}

// Whether the colour 0xRRGGBBAA is within `tolerance` of (r, g, b) on every channel.
bool near(std::uint32_t colour, int r, int g, int b, int tolerance = 32) {
    return std::abs(int(colour >> 24) - r) <= tolerance &&
           std::abs(int((colour >> 16) & 0xFF) - g) <= tolerance &&
           std::abs(int((colour >> 8) & 0xFF) - b) <= tolerance;
}

TEST(ThreeMonitors, SharesAndRecordingsOfEachMonitorShowItAtItsSize) {
    MonitorDesktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    // Red over the second monitor (1280x1024 at the origin), blue over the third.
    TestWindows windows({"--window", "Second Monitor", "ff0000", "1280x1024+0+0", "--window",
                         "Third Monitor", "0000ff", "1024x768+3200+200"});
    ASSERT_TRUE(windows.ready());
    desktop.run("xdotool mousemove 3100 1000");  // a corner of the primary, out of the way
    TempDir dir;
    const auto r = run_share_page(dir.path());

    struct Expected {
        int width, height;
        std::optional<std::array<int, 3>> rgb;  // the colour that fills it, if one does
    };
    const std::vector<Expected> expected = {
        {1920, 1080, std::nullopt}, {1280, 1024, {{255, 0, 0}}}, {1024, 768, {{0, 0, 255}}}};
    ASSERT_EQ(r["shares"].size(), 3u) << r;
    ASSERT_EQ(r["recordings"].size(), 3u) << r;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("monitor " + std::to_string(i + 1));
        const auto& e = expected[i];
        const auto& share = r["shares"][i];
        EXPECT_EQ(share["start"], Json::parse(R"({"ok":null})"));
        EXPECT_EQ(share["stop"], Json::parse(R"({"ok":null})"));
        EXPECT_EQ(share["size"], Json::array({e.width, e.height}));
        if (e.rgb) {
            for (const auto& pixel : share["pixels"])  // BGRA
                EXPECT_EQ(pixel, Json::array({(*e.rgb)[2], (*e.rgb)[1], (*e.rgb)[0], 255}));
        }

        const auto& recording = r["recordings"][i];
        EXPECT_EQ(recording["start"], Json::parse(R"({"ok":null})"));
        EXPECT_EQ(recording["stop"], Json::parse(R"({"ok":null})"));
        const std::string file = recording["file"].get<std::string>();
        auto picture = picture_of(file, dir);
        ASSERT_TRUE(picture) << file;
        EXPECT_EQ(std::pair(int(picture->width), int(picture->height)),
                  std::pair(e.width, e.height));
        if (e.rgb) {
            for (auto [x, y] :
                 {std::pair{8u, 8u}, std::pair{picture->width / 2, picture->height / 2},
                  std::pair{picture->width - 8, picture->height - 8}})
                EXPECT_TRUE(near(picture->at(x, y), (*e.rgb)[0], (*e.rgb)[1], (*e.rgb)[2]))
                    << std::hex << picture->at(x, y) << " at " << std::dec << x << "," << y;
        }
    }
}

// The start of a page that repaints itself in a new colour every frame, with the script helpers
// its tests share (`settle`, `sleep`); a test's own script follows.
const std::string kRepaintingPageHead =
    R"html(<!doctype html><html><body style="margin:0;height:100vh">
<script>
const A = window.__ATRIUM__;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let hue = 0;
(function paint() { document.body.style.background = `hsl(${hue = (hue + 7) % 360} 80% 50%)`;
                    requestAnimationFrame(paint); })();
)html";

// A recording of a monitor that changes its mode goes on: every picture keeps the file's size,
// the monitor fitted into it with its aspect kept and bars where it does not fill, and the
// pictures keep changing with the screen (a page that changes its colour every frame lies on
// the monitor).
TEST(ThreeMonitors, ARecordingAcrossAModeChangeKeepsChangingPicturesAtTheFilesSize) {
    MonitorDesktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    desktop.run("xdotool mousemove 3100 1000");
    desktop.run("xrandr --addmode DUMMY2 1280x720 2>&1");
    TempDir dir;
    const std::string html = kRepaintingPageHead + R"html((async () => {
  const r = {};
  r.start = await settle(A.invoke("start_local_recording", { quality: "balanced",
    recordingDir: )html" + Json(dir.path()).dump() +
                             R"html(, target: { kind: "monitor", index: 3 }, recordMic: false,
    recordSystemAudio: false }));
  r.file = (await A.invoke("local_recording_status", {})).output_path;
  await sleep(1500);
  r.mode = await A.invoke("test_change_mode", {});
  await sleep(4000);
  r.status = await A.invoke("local_recording_status", {});
  r.stop = await settle(A.invoke("stop_local_recording", {}));
  await A.invoke("test_report", r);
})();
</script></body></html>)html";
    // The page lies on the third monitor, from its top left corner.
    const auto r = testing_support::run_capture_page(
        "test.monitors", html, 3200, 200,
        {{"test_change_mode",
          [&] { return Json(desktop.run("xrandr --output DUMMY2 --mode 1280x720 2>&1")); }}},
        std::chrono::seconds(60));
    EXPECT_EQ(r["start"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["mode"], "") << desktop.run("xrandr");
    EXPECT_EQ(r["status"]["state"], "recording");
    EXPECT_FALSE(r["status"].contains("error")) << r;
    EXPECT_EQ(r["stop"], Json::parse(R"({"ok":null})"));

    const std::string file = r["file"].get<std::string>();
    std::vector<std::uint32_t> samples;
    for (const char* at : {"3.8", "4.3", "4.8", "5.2"}) {
        SCOPED_TRACE(std::string("at ") + at + " s");
        const std::string png = dir.path() + "/picture.png";
        testing_support::shell("ffmpeg -nostdin -v error -y -ss " + std::string(at) + " -i '" +
                               file + "' -frames:v 1 -pix_fmt rgba '" + png + "'");
        auto picture = testing_support::decode_png_file(png);
        ASSERT_TRUE(picture) << file;
        EXPECT_EQ(std::pair(int(picture->width), int(picture->height)), std::pair(1024, 768));
        // 1280x720 fitted into 1024x768 is 1024x576 from row 96: black above and below.
        EXPECT_TRUE(near(picture->at(512, 40), 0, 0, 0, 24)) << std::hex << picture->at(512, 40);
        EXPECT_TRUE(near(picture->at(512, 730), 0, 0, 0, 24)) << std::hex << picture->at(512, 730);
        samples.push_back(picture->at(100, 200));  // the page, scaled
    }
    std::sort(samples.begin(), samples.end());
    EXPECT_GT(std::unique(samples.begin(), samples.end()) - samples.begin(), 1)
        << "the pictures after the change are not one still picture";
}

// A monitor switched off under a share and a recording of it, the third monitor and then the
// primary (shared and recorded without a target): the share's page gets its last frames and the
// end message, the recording's status and stop say where its picture ended and why, and a new
// share and a new recording start without anything else asked first.
TEST(ThreeMonitors, AMonitorSwitchedOffEndsItsShareAndRecordingAndThePageIsTold) {
    MonitorDesktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    desktop.run("xdotool mousemove 100 100");
    TempDir dir;
    const char* outputs[] = {"DUMMY2", "DUMMY0"};
    int switched = 0;
    const std::string html =
        kRepaintingPageHead +
        R"html(const recording = (target) => A.invoke("start_local_recording", { quality: "compact",
  recordingDir: )html" +
        Json(dir.path()).dump() +
        R"html(, target, recordMic: false, recordSystemAudio: false });
function share(target, messages) {
  const channel = new A.Channel((buffer) => {
    const v = new DataView(buffer);
    messages.push([v.getUint32(0, true), v.getUint32(4, true), buffer.byteLength]);
    A.invoke("ack_native_screen_share_frame", {});
  });
  return settle(A.invoke("start_native_screen_share", { target, fps: 30, channel }));
}
(async () => {
  const r = [];
  for (const target of [{ kind: "monitor", index: 3 }, null]) {
    const c = {}, messages = [], again = [];
    c.share = await share(target, messages);
    c.start = await settle(recording(target));
    c.file = (await A.invoke("local_recording_status", {})).output_path;
    await sleep(2000);
    c.off = await A.invoke("test_switch_off", {});
    await sleep(1500);
    c.status = await A.invoke("local_recording_status", {});
    c.messages = messages.length;
    c.last = messages[messages.length - 1];
    c.before = messages[messages.length - 2];
    c.shareAgain = await share(null, again);
    await sleep(1000);
    c.framesAgain = again.length;
    c.shareStop = await settle(A.invoke("stop_native_screen_share", {}));
    c.stop = await settle(A.invoke("stop_local_recording", {}));
    c.startAgain = await settle(recording(null));
    await sleep(1000);
    c.stopAgain = await settle(A.invoke("stop_local_recording", {}));
    r.push(c);
  }
  await A.invoke("test_report", r);
})();
</script></body></html>)html";
    // The page lies on the first monitor, which stays on.
    const auto r = testing_support::run_capture_page(
        "test.monitors", html, 100, 100,
        {{"test_switch_off",
          [&] {
              return Json(desktop.run(std::string("xrandr --output ") + outputs[switched++] +
                                      " --off 2>&1"));
          }}},
        std::chrono::seconds(90));
    ASSERT_EQ(r.size(), 2u) << r;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& c = r[i];
        SCOPED_TRACE(outputs[i]);
        const Json ok = Json::parse(R"({"ok":null})");
        EXPECT_EQ(c["share"], ok);
        EXPECT_EQ(c["start"], ok);
        EXPECT_EQ(c["off"], "");

        EXPECT_GT(c["messages"].get<int>(), 1);
        EXPECT_EQ(c["last"], Json::array({0, 0, 16})) << "the end message comes last";
        EXPECT_GT(c["before"][0].get<int>(), 0) << "after the frames";
        EXPECT_EQ(c["shareAgain"], ok);
        EXPECT_GT(c["framesAgain"].get<int>(), 0);
        EXPECT_EQ(c["shareStop"], ok);

        EXPECT_EQ(c["status"]["state"], "recording");
        const std::string lost = c["status"].value("lost", "");
        const std::string prefix = "изображение закончилось на ";
        ASSERT_TRUE(lost.starts_with(prefix)) << c["status"];
        EXPECT_TRUE(lost.ends_with(" с: записываемый монитор отключён")) << lost;
        const double ended_at = std::stod(lost.substr(prefix.size()));
        const std::string file = c["file"].get<std::string>();
        EXPECT_EQ(c["stop"]["error"], "запись сохранена не целиком (" + file + "): " + lost);
        // Switched off 2 s in: the picture ends there, and the file with it.
        EXPECT_GT(ended_at, 1.5);
        EXPECT_LT(ended_at, 3.0);
        const std::string duration = testing_support::shell(
            "ffprobe -v error -select_streams v:0 -show_entries "
            "stream=duration -of default=nw=1:nk=1 '" +
            file + "'");
        EXPECT_NEAR(std::stod(duration.empty() ? "0" : duration), ended_at, 0.15);
        EXPECT_EQ(c["startAgain"], ok);
        EXPECT_EQ(c["stopAgain"], ok);
    }
}

// What the client puts on the screen by coordinates reaches a monitor right of the primary one
// at those coordinates: the video overlay test window and the remote-controlled pointer.
TEST(ThreeMonitors, TheVideoOverlayAndTheRemotePointerLandOnTheThirdMonitor) {
    namespace vo = app_lib::video_overlay_spike;
    MonitorDesktop desktop;  // with a window manager, which places windows on monitors
    ASSERT_TRUE(desktop.ready()) << desktop.error();

    ASSERT_TRUE(vo::start_overlay_spike());
    ASSERT_TRUE(vo::update_overlay_rect(3300, 400, 200, 150));
    const std::string geometry = "xdotool search --class " + std::string(vo::kWindowClass) +
                                 " getwindowgeometry --shell | grep -E '^(X|Y|WIDTH|HEIGHT)='";
    EXPECT_TRUE(testing_support::wait_until(
        [&] { return desktop.run(geometry) == "X=3300\nY=400\nWIDTH=200\nHEIGHT=150"; },
        std::chrono::seconds(5)))
        << desktop.run(geometry);
    const int screen_width = 4224;  // DUMMY2's right edge
    auto pixel = [&](int x, int y) {
        const auto screen = testing_support::read_screen_bgra();
        const std::size_t at = (std::size_t(y) * screen_width + x) * 4;
        return screen.size() > at + 2
                   ? std::array<int, 3>{screen[at + 2], screen[at + 1], screen[at]}
                   : std::array<int, 3>{-1, -1, -1};
    };
    EXPECT_TRUE(testing_support::wait_until(
        [&] {
            return pixel(3499, 549) == std::array<int, 3>{255, 0, 255};
        },
        std::chrono::seconds(5)))
        << "the overlay's far corner shows magenta";
    vo::stop_overlay_spike();

    auto injector = app_lib::remote_control::NativeInputInjector::create();
    ASSERT_TRUE(injector) << injector.error().text;
    ASSERT_TRUE((*injector)->mouse_move(4100, 900));
    EXPECT_TRUE(testing_support::wait_until(
        [&] {
            return desktop.run("xdotool getmouselocation --shell | head -n2") == "X=4100\nY=900";
        },
        std::chrono::seconds(5)))
        << desktop.run("xdotool getmouselocation");
}

}  // namespace
