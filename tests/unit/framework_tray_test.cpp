// Atrium's tray API against the fake tray.
#include <gtest/gtest.h>

#include <thread>

#include "atrium/Tray.h"
#include "platform/fake/FakeTray.h"
#include "unit/AppFixture.h"

namespace {

using test_support::fake_context;
using test_support::run_app;

// The cast to a reference throws std::bad_cast if the native tray is not the fake one. It is used
// only inside the main-thread callback below.
platform::fake::FakeTray& fake_of(const std::shared_ptr<atrium::TrayIcon>& tray) {
    return dynamic_cast<platform::fake::FakeTray&>(*tray->native_for_main_thread());
}

// A refused build registers nothing: the ids "u" and "v" stay free, and tray_by_id gives null for
// them.
TEST(TrayIcon, IsKeptByIdAndATakenIdOrAMissingIconIsRefused) {
    auto code = run_app(fake_context(), [](atrium::App& app) -> atrium::Result<void> {
        auto& handle = app.handle();
        auto first = atrium::TrayIconBuilder("t").icon(test_support::small_icon()).build(handle);
        EXPECT_TRUE(first);
        EXPECT_EQ(handle.tray_by_id("t"), *first);
        EXPECT_EQ(handle.tray_by_id("other"), nullptr);

        auto again = atrium::TrayIconBuilder("t").icon(test_support::small_icon()).build(handle);
        EXPECT_EQ(again.error().text, "a tray icon with id `t` already exists");
        auto no_icon = atrium::TrayIconBuilder("u").build(handle);
        EXPECT_EQ(no_icon.error().text, "tray icon `u` has no icon");
        auto bad_icon =
            atrium::TrayIconBuilder("v").icon(atrium::RgbaImage{{1, 2, 3}, 1, 1}).build(handle);
        EXPECT_EQ(bad_icon.error().text, "tray icon image of 1x1 needs 4 bytes, got 3");
        EXPECT_EQ(handle.tray_by_id("v"), nullptr);
        return {};
    });
    ASSERT_TRUE(code) << code.error().text;
}

// A worker thread changes an item and the tooltip off the main thread. It then reads the fake tray
// on the main thread, chooses item 1 then item 0, and ends the app. The menu events must arrive on
// the main thread, in that order.
TEST(TrayIcon, SharedItemAndTooltipChangeFromAnotherThreadReachTheShownTray) {
    std::vector<std::string> chosen;
    bool item_enabled = false;
    std::optional<std::string> tooltip;
    std::thread worker;
    atrium::Builder builder;
    builder.setup([&](atrium::App& app) -> atrium::Result<void> {
        auto& handle = app.handle();
        auto a = atrium::MenuItem::create(handle, "a", "A", true);
        auto b = atrium::MenuItem::create(handle, "b", "B", false);
        auto tray = atrium::TrayIconBuilder("t")
                        .icon(test_support::small_icon())
                        .tooltip("before")
                        .menu(std::make_shared<atrium::Menu>(std::vector{a, b}))
                        .on_menu_event([&](atrium::AppHandle& app, const atrium::MenuEvent& e) {
                            EXPECT_TRUE(app.is_main_thread());
                            chosen.push_back(e.id);
                        })
                        .build(handle);
        if (!tray) return tl::unexpected(tray.error());
        // Each request waits for the main loop, which is free once the hook returns.
        worker = std::thread([&, handle, b, tray = *tray] {
            EXPECT_TRUE(b->set_enabled(true));
            EXPECT_TRUE(tray->set_tooltip("after"));
            handle.run_on_main_thread([&, handle, tray] {
                auto& fake = fake_of(tray);
                // Item 1 is "b", built disabled, so true here shows the worker's change reached
                // the shown menu.
                item_enabled = fake.options().menu[1].enabled;
                tooltip = fake.options().tooltip;
                fake.choose_item(1);
                fake.choose_item(0);
                handle.exit(0);
            });
        });
        return {};
    });
    auto app = builder.build(fake_context());
    ASSERT_TRUE(app) << app.error().text;
    auto code = app->run();
    // Joined only after run() returns, since the worker's last work ran inside the main loop
    // before exit(0).
    worker.join();
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_TRUE(item_enabled);
    EXPECT_EQ(tooltip, std::optional<std::string>("after"));
    EXPECT_EQ(chosen, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
