// The tray's menu and icon handlers, through the fake tray as the user would use them.
#include <gtest/gtest.h>

#include "atrium/Tray.h"
#include "lib/Setup.h"
#include "lib/TrayMenu.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeInput.h"
#include "platform/fake/FakeTray.h"
#include "remote_control/RemoteControlCommands.h"
#include "remote_control/RemoteControlTrayItem.h"
#include "unit/AppFixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::fake_context;
using test_support::kStillRunning;
using test_support::run_app;

// Holds what the handlers produced in one app run. code keeps kStillRunning unless the act makes
// the app exit.
struct Observed {
    std::vector<std::string> main_requests;  // what reached the main window
    std::vector<std::string> native_events;  // "name payload" seen by native listeners
    std::vector<std::string> page_events;    // "name payload" sent to the pages
    int code = kStillRunning;
};

// Runs the client's setup hook, records what the handlers do, and runs `act` on the main
// thread with the fake tray.
Observed run_tray(const std::function<void(atrium::AppHandle&, platform::fake::FakeTray&)>& act,
                  bool destroy_main_first = false) {
    Observed seen;
    // The page emitter and the native listeners are installed before app_lib::setup_app. Each
    // event under the three tray names is then recorded twice: once as native and once as page.
    auto setup = [&](atrium::App& app) -> atrium::Result<void> {
        app.handle().core()->page_emitter = [&](const std::string& name,
                                                const atrium::Json& payload) {
            seen.page_events.push_back(name + " " + payload.dump());
        };
        for (const char* name :
             {"tray://open-settings", "tray://toggle-mute", "tray://remote-control-stop"})
            app.handle().listen(name, [&](const atrium::Event& e) {
                seen.native_events.push_back(e.name + " " + e.payload);
            });
        return app_lib::setup_app(app);
    };
    // fake_main is taken before the optional destroy. Its requests are read only when main was not
    // destroyed, since afterwards the pointer would refer to a destroyed window.
    auto code = run_app(fake_context(), setup, [&](atrium::AppHandle& app) {
        auto main = app.get_webview_window("main");
        auto* fake_main =
            dynamic_cast<platform::fake::FakeWebWindow*>(main->native_for_main_thread());
        if (destroy_main_first) (void)main->destroy();
        auto tray = app.tray_by_id("main-tray");
        act(app, dynamic_cast<platform::fake::FakeTray&>(*tray->native_for_main_thread()));
        if (!destroy_main_first) seen.main_requests = fake_main->requests();
    });
    // If run_app itself fails, the code is recorded as -2, which differs from both kStillRunning
    // and the quit item's 0.
    EXPECT_TRUE(code) << code.error().text;
    seen.code = code ? *code : -2;
    return seen;
}

class TrayHandlers : public ::testing::Test {
  protected:
    // A zero prewarm delay keeps setup_app's annotation prewarm from delaying each run. TearDown
    // restores the real delay for later tests.
    void SetUp() override { app_lib::set_annotation_prewarm_delay_for_testing(0ms); }
    void TearDown() override {
        app_lib::set_annotation_prewarm_delay_for_testing(app_lib::kAnnotationPrewarmDelay);
    }
};

TEST_F(TrayHandlers, EachMenuItemDoesItsOneThing) {
    using V = std::vector<std::string>;
    struct Case {
        std::size_t position;
        V main_requests;
        V events;
        int code;
    };
    // Positions index kTrayMenu. Item 0 shows and focuses main, 1 does the same and emits
    // open-settings, 2 only emits toggle-mute, 3 only emits remote-control-stop, and 4 exits with
    // code 0.
    const Case cases[] = {
        {0, {"show", "focus"}, {}, kStillRunning},
        {1, {"show", "focus"}, {"tray://open-settings null"}, kStillRunning},
        {2, {}, {"tray://toggle-mute null"}, kStillRunning},
        {3, {}, {"tray://remote-control-stop null"}, kStillRunning},
        {4, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(app_lib::kTrayMenu[c.position].id);
        auto seen = run_tray([&](atrium::AppHandle& app, platform::fake::FakeTray& tray) {
            // Remote control enables its item while the desktop is controlled.
            (void)app.try_state<app_lib::remote_control::RemoteControlTrayItem>()
                ->item->set_enabled(true);
            tray.choose_item(c.position);
        });
        // The same list is expected both natively and on the pages, so each item's event must
        // reach both kinds of listener.
        EXPECT_EQ(seen.main_requests, c.main_requests);
        EXPECT_EQ(seen.native_events, c.events);
        EXPECT_EQ(seen.page_events, c.events);
        EXPECT_EQ(seen.code, c.code);
    }
}

// Item 3 is left disabled here, and the fake tray ignores the choice, so no stop event is emitted.
TEST_F(TrayHandlers, DisabledStopItemCannotBeChosen) {
    auto seen =
        run_tray([](atrium::AppHandle&, platform::fake::FakeTray& tray) { tray.choose_item(3); });
    EXPECT_TRUE(seen.native_events.empty());
}

// No page takes part (as with a page that hangs): the item alone lets go of what the remote
// participant holds and switches control off, and the page is still told.
TEST_F(TrayHandlers, StopItemEndsControlItselfWithoutThePage) {
    namespace rc = app_lib::remote_control;
    // Starts as true, so the check fails if the act never ran.
    bool enabled_after = true;
    std::vector<std::string> sent;
    auto seen = run_tray([&](atrium::AppHandle& app, platform::fake::FakeTray& tray) {
        auto state = app.try_state<rc::RemoteControlState>();
        ASSERT_NE(state, nullptr);
        // Control is switched on, and Shift plus the left button at (7, 8) are pressed, so the
        // remote participant holds something the stop must release.
        state->enabled.store(true);
        ASSERT_TRUE(
            rc::remote_control_inject_key("ShiftLeft", true, "Shift", 0, std::nullopt, *state));
        ASSERT_TRUE(rc::remote_control_inject_mouse_button("left", true, 7, 8, *state));
        (void)app.try_state<rc::RemoteControlTrayItem>()->item->set_enabled(true);
        // Clearing the record first leaves only what the stop item itself sends.
        platform::fake::clear_recorded_input();
        tray.choose_item(3);
        enabled_after = state->enabled.load();
        sent = platform::fake::recorded_input();
    });
    EXPECT_FALSE(enabled_after);
    // Expected order: Shift is released by its scan code 0x2a, then the left button is released,
    // the pointer is moved back to (7, 8), and finally the keyboard map is restored.
    EXPECT_EQ(sent, (std::vector<std::string>{"scan(0x2a,up)", "button(left,up)", "move(7,8)",
                                              "restore_keyboard_map"}));
    EXPECT_EQ(seen.page_events, std::vector<std::string>{"tray://remote-control-stop null"});
}

TEST_F(TrayHandlers, UnknownIdsDoNothing) {
    // Ids are matched exactly. An empty id, changed case, added whitespace or a trailing newline,
    // or an event name in place of a menu id, does nothing.
    for (std::string id : {"", "Open", "open ", "quit\n", "QUIT", "tray://toggle-mute"}) {
        SCOPED_TRACE(id);
        auto seen = run_tray([&](atrium::AppHandle& app, platform::fake::FakeTray&) {
            // The handler is called directly rather than through the tray, so ids the menu does
            // not contain can be given.
            app_lib::on_tray_menu_event(app, atrium::MenuEvent{id});
        });
        EXPECT_TRUE(seen.main_requests.empty());
        EXPECT_TRUE(seen.native_events.empty());
        EXPECT_TRUE(seen.page_events.empty());
        EXPECT_EQ(seen.code, kStillRunning);
    }
}

// Main is destroyed before the act runs, yet the settings item still emits its event and the app
// keeps running.
TEST_F(TrayHandlers, SettingsWithoutMainStillEmitsItsEvent) {
    auto seen = run_tray(
        [](atrium::AppHandle& app, platform::fake::FakeTray& tray) {
            ASSERT_EQ(app.get_webview_window("main"), nullptr);
            tray.choose_item(1);
        },
        /*destroy_main_first=*/true);
    EXPECT_EQ(seen.page_events, std::vector<std::string>{"tray://open-settings null"});
    EXPECT_EQ(seen.code, kStillRunning);
}

TEST_F(TrayHandlers, OnlyReleasingTheLeftButtonShowsAndFocusesMain) {
    using atrium::MouseButton;
    using atrium::MouseButtonState;
    using atrium::TrayIconEventKind;
    struct Case {
        const char* name;
        atrium::TrayIconEvent event;
        bool shows;
    };
    // Only a single Click with the left button released shows main. A double click, even with left
    // and Up, and every hover kind are ignored.
    const Case cases[] = {
        {"left up", {TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up}, true},
        {"left down", {TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Down}, false},
        {"right up", {TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Up}, false},
        {"middle up", {TrayIconEventKind::Click, MouseButton::Middle, MouseButtonState::Up}, false},
        {"double click",
         {TrayIconEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up},
         false},
        {"enter", {TrayIconEventKind::Enter}, false},
        {"move", {TrayIconEventKind::Move}, false},
        {"leave", {TrayIconEventKind::Leave}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = run_tray([&](atrium::AppHandle&, platform::fake::FakeTray& tray) {
            tray.raise_icon_event(c.event);
        });
        const std::vector<std::string> shown{"show", "focus"};
        EXPECT_EQ(seen.main_requests, c.shows ? shown : std::vector<std::string>());
        EXPECT_TRUE(seen.page_events.empty());
        EXPECT_EQ(seen.code, kStillRunning);
    }
}

}  // namespace
