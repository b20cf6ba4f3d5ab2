// The setup hook: the tray icon and its menu, remote control's state, the start-up prewarm.
#include <gtest/gtest.h>

#include <thread>

#include "atrium/AppCore.h"
#include "atrium/Log.h"
#include "atrium/Tray.h"
#include "lib/Setup.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeInput.h"
#include "platform/fake/FakeTray.h"
#include "remote_control/RemoteControlState.h"
#include "remote_control/RemoteControlTrayItem.h"
#include "unit/AppFixture.h"

namespace {

using namespace std::chrono_literals;
using app_lib::remote_control::RemoteControlState;
using app_lib::remote_control::RemoteControlTrayItem;
using test_support::fake_context;
using test_support::kStillRunning;
using test_support::run_app;

// Reads the tray registered as "main-tray" and casts its native object to the fake tray so its
// options can be inspected. The cast throws if the native object is of another type.
platform::fake::FakeTray& main_tray(atrium::AppHandle& app) {
    auto tray = app.tray_by_id("main-tray");
    EXPECT_NE(tray, nullptr);
    return dynamic_cast<platform::fake::FakeTray&>(*tray->native_for_main_thread());
}

class SetupApp : public ::testing::Test {
  protected:
    // A zero delay lets the start-up prewarm run as soon as the loop turns. TearDown restores the
    // real delay and resets the input and monitor overrides a test may have set.
    void SetUp() override { app_lib::set_annotation_prewarm_delay_for_testing(0ms); }
    void TearDown() override {
        app_lib::set_annotation_prewarm_delay_for_testing(app_lib::kAnnotationPrewarmDelay);
        platform::fake::fail_input_synthesis_for_testing("");
        platform::fake::set_monitors_for_testing(std::nullopt);
    }
};

TEST_F(SetupApp, PutsUpTheTrayWithItsFiveItemsInOrderTheTooltipAndTheWindowIcon) {
    platform::TrayOptions seen;
    // With the fake context, setup_app leaves the application running, so run_app reports
    // kStillRunning rather than an exit code.
    auto code = run_app(fake_context(), app_lib::setup_app,
                        [&](atrium::AppHandle& app) { seen = main_tray(app).options(); });
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_EQ(*code, kStillRunning);

    // The fourth item, which stops remote control, starts disabled. Every other item starts
    // enabled.
    const std::vector<std::pair<std::string, bool>> expected{
        {"Открыть Tavrix", true},
        {"Настройки\u2026", true},
        {"Микрофон вкл/выкл", true},
        {"Остановить удалённое управление", false},
        {"Выход", true},
    };
    std::vector<std::pair<std::string, bool>> shown;
    for (const auto& item : seen.menu) shown.emplace_back(item.text, item.enabled);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(seen.id, "main-tray");
    EXPECT_EQ(seen.tooltip, std::optional<std::string>("Tavrix"));
    EXPECT_TRUE(seen.menu_on_left_click);
    // The tray icon's pixels and size are the fake context's window icon.
    auto icon = test_support::small_icon();
    EXPECT_EQ(seen.icon_rgba, icon.rgba);
    EXPECT_EQ(seen.icon_width, icon.width);
    EXPECT_EQ(seen.icon_height, icon.height);
}

// The RemoteControlTrayItem state holds the menu's fourth item (index 3), so enabling and
// disabling it through the state changes the tray menu itself.
TEST_F(SetupApp, RemoteControlTrayItemIsTheMenusStopItem) {
    bool enabled_in_tray = false, disabled_again = true;
    auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
        auto holder = app.try_state<RemoteControlTrayItem>();
        ASSERT_NE(holder, nullptr);
        ASSERT_NE(holder->item, nullptr);
        EXPECT_EQ(holder->item->id(), "stop-remote-control");
        ASSERT_TRUE(holder->item->set_enabled(true));
        enabled_in_tray = main_tray(app).options().menu[3].enabled;
        ASSERT_TRUE(holder->item->set_enabled(false));
        disabled_again = !main_tray(app).options().menu[3].enabled;
    });
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_TRUE(enabled_in_tray);
    EXPECT_TRUE(disabled_again);
}

TEST_F(SetupApp, WithoutDefaultWindowIconStartUpFails) {
    // Setup needs the default window icon for the tray, and it fails with this text when the icon
    // is absent.
    auto code = run_app(fake_context(/*with_icon=*/false), app_lib::setup_app);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text,
              "Failed to setup app: the application has no default window icon for the tray icon");
}

// A failing input backend costs only the injector: setup still succeeds and logs one warning. In
// both cases remote control starts disabled.
TEST_F(SetupApp, StoresRemoteControlStateWithOrWithoutAnInputBackend) {
    struct Case {
        std::string backend_failure;
        bool injector;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"", true, {}},
        {"no XTest extension",
         false,
         {"remote control injector unavailable: не удалось инициализировать fake input: no XTest "
          "extension"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend_failure);
        platform::fake::fail_input_synthesis_for_testing(c.backend_failure);
        atrium::log::ScopedCapture capture;
        std::shared_ptr<RemoteControlState> state;
        auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
            state = app.try_state<RemoteControlState>();
        });
        ASSERT_TRUE(code) << code.error().text;
        EXPECT_EQ(*code, kStillRunning);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->injector != nullptr, c.injector);
        EXPECT_FALSE(state->enabled.load());
        std::vector<std::string> warnings;
        for (const auto& r : capture.sink().matching("remote control injector")) {
            EXPECT_EQ(r.target, "app_lib");
            EXPECT_EQ(r.level, atrium::log::Level::Warn);
            warnings.push_back(r.text);
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

// Keeps the main loop turning (the start-up prewarm needs it) until `done` holds or 5 s have
// passed, then asks the application to exit.
void exit_when(atrium::AppHandle app, std::function<bool()> done,
               std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                5s) {
    // The default deadline is evaluated only on the first call, because each repost passes it on
    // explicitly. Reposting instead of blocking keeps the loop free to run the prewarm's posted
    // work, with a 1 ms pause between checks.
    if (done() || std::chrono::steady_clock::now() > deadline) return app.exit(0);
    std::this_thread::sleep_for(1ms);
    app.core()->loop->post([app, done, deadline] { exit_when(app, done, deadline); });
}

TEST_F(SetupApp, StartupPrewarmBuildsTheAnnotationWindowsHidden) {
    atrium::log::ScopedCapture capture;
    bool canvas_hidden = false, toolbar_hidden = false;
    auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
        exit_when(app, [&] {
            auto* canvas = platform::fake::window("annotation-canvas");
            auto* toolbar = platform::fake::window("annotation-toolbar");
            // Content protection is set when the toolbar is configured, and configuration follows
            // both builds, so waiting for it means the prewarm has finished.
            if (!canvas || !toolbar || !toolbar->options().content_protected) return false;
            canvas_hidden = !canvas->is_visible() && canvas->ignores_cursor();
            toolbar_hidden = !toolbar->is_visible();
            return true;
        });
    });
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_TRUE(canvas_hidden);
    EXPECT_TRUE(toolbar_hidden);
    EXPECT_TRUE(capture.sink().matching("startup prewarm failed").empty());
}

TEST_F(SetupApp, StartupPrewarmLogsItsFailure) {
    atrium::log::ScopedCapture capture;
    // An empty monitor list makes the prewarm fail the same way open does.
    platform::fake::set_monitors_for_testing(std::vector<platform::MonitorInfo>{});
    auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
        // The loop exits as soon as the failure appears in the log, or after 5 s.
        exit_when(app, [&] { return !capture.sink().matching("startup prewarm failed").empty(); });
    });
    ASSERT_TRUE(code) << code.error().text;
    // run_app has waited for the prewarm thread to let go of the application.
    auto records = capture.sink().matching("startup prewarm failed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "app_lib");
    EXPECT_EQ(records[0].level, atrium::log::Level::Warn);
    EXPECT_EQ(records[0].text, "[annotation] startup prewarm failed: no monitors available");
}

// A new state allows 200 moves and 100 presses per limiter window, starts with both counts at 0,
// and is disabled. It holds no buttons or keys, and its last pointer position is (0, 0).
TEST(RemoteControlState, StartsDisabledWithFreshLimitsAndNothingHeld) {
    RemoteControlState state(nullptr);
    EXPECT_EQ(state.move_limiter.limit, 200u);
    EXPECT_EQ(state.press_limiter.limit, 100u);
    EXPECT_EQ(state.move_limiter.window.with_locked([](auto& w) { return w.count; }), 0u);
    EXPECT_EQ(state.press_limiter.window.with_locked([](auto& w) { return w.count; }), 0u);
    EXPECT_FALSE(state.enabled.load());
    EXPECT_EQ(state.injector, nullptr);
    state.pressed.with_locked([](const auto& p) {
        EXPECT_TRUE(p.buttons.empty());
        EXPECT_TRUE(p.keys.empty());
        EXPECT_EQ(p.last_x, 0);
        EXPECT_EQ(p.last_y, 0);
    });
}

}  // namespace
