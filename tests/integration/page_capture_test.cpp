// A page in the real web view lists the capture targets and runs the capture test through the
// client's real command bridge, with two monitors and windows of known colours on the display;
// what it reports is checked down to the pixels of the thumbnails and of the saved files.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "support/CaptureWindows.h"
#include "support/PageApp.h"
#include "support/Png.h"
#include "support/Subprocess.h"

namespace {

using atrium::Json;
using testing_support::DecodedImage;
using testing_support::filled_with;
using testing_support::TempDir;

constexpr std::uint32_t kBlue = 0x0000FFFF;

// The page; OUTPUT_DIR is replaced by the folder of the capture test as a JSON string.
constexpr std::string_view kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
(async () => {
  const r = {};
  r.targets = await settle(A.invoke("list_capture_targets"));
  // Member order is lost once the report is read natively: the page records it.
  if (Array.isArray(r.targets.ok))
    r.keys = r.targets.ok.map((t) => [Object.keys(t), Object.keys(t.selection)]);
  r.frames = await settle(A.invoke("capture_spike_grab_frames",
                                   { windowTitleContains: "ge Bl", outputDir: OUTPUT_DIR, count: 3 }));
  await A.invoke("test_report", r);
})();
</script></body></html>)html";

TEST(PageCapture, APageListsTargetsWithThumbnailsAndSavesFramesOfAWindow) {
    // Windows clear of the client's own window, which sits at the bottom left.
    testing_support::TestWindows helper({"--split-monitors", "--window", "Page Red", "ff0000",
                                         "400x300+100+100", "--window", "Page Blue", "0000ff",
                                         "300x200+1200+600"});
    ASSERT_TRUE(helper.ready());
    TempDir dir;
    const std::string output_dir = dir.path() + "/frames";
    std::string page(kPage);
    page.replace(page.find("OUTPUT_DIR"), std::string_view("OUTPUT_DIR").size(),
                 Json(output_dir).dump());

    auto context = testing_support::page_app_context("test.page-capture", {{"/index.html", page}});
    ASSERT_TRUE(context) << context.error().text;
    auto& window = context->config.windows.front();
    window.x = 0, window.y = 700, window.width = 400, window.height = 300;

    Json report;
    atrium::Builder builder;
    ASSERT_TRUE(builder.manage(std::make_shared<app_lib::LocalRecordingState>()));
    ASSERT_TRUE(builder.manage(std::make_shared<app_lib::NativeScreenShareState>()));
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "test_report") {
            report = std::get<Json>(call.body);
            call.responder.resolve(nullptr);
            app.exit(0);
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    auto code = testing_support::run_with_limit(*app);
    ASSERT_TRUE(code);
    ASSERT_EQ(*code, 0) << "the page did not report within 60 s";

    // Targets: the helper's windows (other windows on the display are left out), then the monitors.
    ASSERT_TRUE(report["targets"].contains("ok")) << report["targets"].dump();
    const Json& list = report["targets"]["ok"];
    std::vector<Json> selections;
    std::vector<std::string> titles;
    std::map<std::string, DecodedImage> thumbnails;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& target = list[i];
        const std::string title = target["title"];
        const std::string kind = target["selection"]["kind"];
        if (kind == "window" && !title.starts_with("Page ")) continue;
        selections.push_back(target["selection"]);
        titles.push_back(title);
        const std::vector<std::string> selection_keys =
            kind == "window" ? std::vector<std::string>{"kind", "pid", "title"}
                             : std::vector<std::string>{"kind", "index"};
        EXPECT_EQ(report["keys"][i],
                  Json::array({Json{"selection", "title", "thumbnailDataUrl"}, selection_keys}))
            << title;
        auto image =
            testing_support::decode_png_data_url(target["thumbnailDataUrl"].get<std::string>());
        ASSERT_TRUE(image) << title;
        thumbnails[title] = *image;
    }
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Page Blue", "Page Red", "Монитор 1", "Монитор 2"}));
    EXPECT_EQ(selections, (std::vector<Json>{
                              {{"kind", "window"}, {"pid", helper.pid()}, {"title", "Page Blue"}},
                              {{"kind", "window"}, {"pid", helper.pid()}, {"title", "Page Red"}},
                              {{"kind", "monitor"}, {"index", 1}},
                              {{"kind", "monitor"}, {"index", 2}},
                          }));
    EXPECT_EQ(list.back()["title"], "Монитор 2") << "the monitors close the list";

    testing_support::expect_split_screen_thumbnails(thumbnails, "Page Red", "Page Blue");

    // The capture test: three files of the window found by part of its title, in order.
    Json expected_paths = Json::array();
    for (const char* n : {"000", "001", "002"})
        expected_paths.push_back(output_dir + "/capture-spike-" + n + ".png");
    ASSERT_EQ(report["frames"], (Json{{"ok", expected_paths}}));
    for (const auto& path : expected_paths) {
        auto image = testing_support::decode_png_file(path.get<std::string>());
        ASSERT_TRUE(image) << path;
        EXPECT_EQ(std::pair(image->width, image->height), std::pair(300u, 200u));
        EXPECT_TRUE(filled_with(*image, kBlue)) << path;
    }
}

}  // namespace
