// Capture, share and recording on a desktop of three monitors of different sizes, the primary
// one not at the origin (support/MonitorDesktop.h), as a user with several monitors has it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sstream>

#include "capture_spike/CaptureSpike.h"
#include "local_recording/CaptureSession.h"
#include "local_recording/CaptureTargetJson.h"
#include "local_recording/CaptureTargets.h"
#include "platform/WebView.h"
#include "support/MonitorDesktop.h"
#include "support/Png.h"

namespace {

using testing_support::MonitorDesktop;
using testing_support::TempDir;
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

// The target list as the page receives it; empty (with a failure) when the scan fails.
atrium::Json scanned_targets() {
    atrium::Runtime runtime;
    auto targets = lr::run_scan_task(runtime, [] { return lr::scan_capture_targets(); });
    EXPECT_TRUE(targets) << targets.error().text;
    if (!targets) return atrium::Json::array();
    std::string text;
    lr::write_capture_targets_json(text, *targets);
    return atrium::Json::parse(text);
}

TEST(ThreeMonitors, TargetListHasEveryMonitorWithAThumbnailOfItsShapeInTheWindowsOrder) {
    MonitorDesktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << desktop.error();

    std::vector<std::pair<std::uint32_t, std::uint32_t>> thumbnails;
    std::vector<atrium::Json> selections;
    for (const auto& target : scanned_targets()) {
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
    for (const auto& target : scanned_targets()) {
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

}  // namespace
