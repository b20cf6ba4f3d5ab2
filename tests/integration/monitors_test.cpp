// Capture, share and recording on a desktop of three monitors of different sizes, the primary
// one not at the origin (support/MonitorDesktop.h), as a user with several monitors has it.
#include <gtest/gtest.h>

#include "local_recording/CaptureTargetJson.h"
#include "local_recording/CaptureTargets.h"
#include "support/MonitorDesktop.h"
#include "support/Png.h"

namespace {

using testing_support::MonitorDesktop;
namespace lr = app_lib::local_recording;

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

TEST(ThreeMonitors, TargetListHasEveryMonitorWithAThumbnailOfItsShape) {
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
}

}  // namespace
