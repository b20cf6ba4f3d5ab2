/*
 * Checks the window, webview, app and resources command groups. SetUp opens the main window
 * through the harness at (10,20) and keeps its fake desktop window for direct inspection. call
 * sends a command key and body as if from a given window, "main" by default; commands without a
 * "label" act on that calling window. TearDown resets the fake monitor list and cursor position,
 * which are set through global test hooks and would otherwise carry over into later tests.
 */
#include <gtest/gtest.h>

#include "atrium/CoreGroups.h"
#include "platform/fake/FakeDesktop.h"
#include "support/CoreCommandHarness.h"

namespace {

using atrium::Json;
using platform::MonitorInfo;
using testing_support::Answer;

class CoreCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // Starts from the application's main-window settings and changes only the position, so the
        // expected position answers are 10 and 20.
        auto settings = app_config::main_window_settings();
        settings.x = 10;
        settings.y = 20;
        main_ = harness_.open(settings);
        fake_main_ = platform::fake::window("main");
        ASSERT_NE(fake_main_, nullptr);
    }
    // Resets the values set through the global hooks, so each test starts with the default
    // desktop.
    void TearDown() override {
        platform::fake::set_monitors_for_testing(std::nullopt);
        platform::fake::set_cursor_position_for_testing({0, 0});
    }

    // window is the label of the calling window, not a target argument.
    Answer call(std::string_view key, Json body = Json::object(), std::string window = "main") {
        return harness_.call(key, std::move(body), std::move(window));
    }

    testing_support::CoreCommandHarness harness_;
    std::shared_ptr<atrium::Window> main_;
    platform::fake::FakeWebWindow* fake_main_ = nullptr;
};

void expect_answer(const Answer& answer, bool ok, const Json& value) {
    EXPECT_EQ(answer.ok, ok);
    EXPECT_EQ(answer.value, value);
}

TEST_F(CoreCommands, WindowQueriesAnswerTheCallingWindowsState) {
    // The pairs show a 30-unit frame above the content: inner y is 50 against outer y 20, and
    // outer height is 830 against inner height 800, while the widths match.
    const std::pair<const char*, Json> cases[] = {
        {"title", "Tavrix"},
        {"theme", "dark"},
        {"scale_factor", 1.0},
        {"outer_position", {{"x", 10.0}, {"y", 20.0}}},
        {"inner_position", {{"x", 10.0}, {"y", 50.0}}},
        {"inner_size", {{"width", 1280.0}, {"height", 800.0}}},
        {"outer_size", {{"width", 1280.0}, {"height", 830.0}}},
        {"is_visible", true},
        {"is_focused", true},
        {"is_maximized", false},
        {"is_minimized", false},
        {"is_fullscreen", false},
        {"is_decorated", true},
        {"is_resizable", true},
        {"is_maximizable", true},
        {"is_minimizable", true},
        {"is_closable", true},
        {"is_enabled", true},
        {"is_always_on_top", false},
        {"get_all_windows", Json::array({"main"})},
    };
    for (const auto& [command, value] : cases) {
        SCOPED_TRACE(command);
        expect_answer(call(std::string("plugin:window|") + command), true, value);
    }
}

// Runs each action through its command and checks the fake window afterwards.
TEST_F(CoreCommands, WindowActionsReachTheWindow) {
    EXPECT_TRUE(call("plugin:window|hide").ok);
    EXPECT_FALSE(fake_main_->is_visible());
    EXPECT_TRUE(call("plugin:window|show").ok);
    EXPECT_TRUE(call("plugin:window|set_focus").ok);
    EXPECT_TRUE(call("plugin:window|start_dragging").ok);
    // Fractional and negative coordinates are accepted: y of -5.5 reaches the window unchanged.
    EXPECT_TRUE(call("plugin:window|set_position", {{"x", 100}, {"y", -5.5}}).ok);
    EXPECT_TRUE(call("plugin:window|set_size", {{"width", 1000}, {"height", 700}}).ok);
    EXPECT_TRUE(call("plugin:window|set_always_on_top", {{"value", true}}).ok);
    EXPECT_TRUE(call("plugin:window|set_ignore_cursor_events", {{"value", true}}).ok);
    EXPECT_TRUE(call("plugin:window|internal_toggle_maximize").ok);

    // requests() lists only the actions with no state of their own, in call order. Position, size,
    // always-on-top and cursor settings are checked through the window's state instead.
    EXPECT_EQ(
        fake_main_->requests(),
        (std::vector<std::string>{"hide", "show", "focus", "start_dragging", "toggle_maximize"}));
    EXPECT_EQ(fake_main_->outer_position(), (platform::Point{100, -5.5}));
    EXPECT_EQ(fake_main_->inner_size(), (platform::Size{1000, 700}));
    EXPECT_TRUE(fake_main_->options().always_on_top);
    EXPECT_TRUE(fake_main_->ignores_cursor());
    expect_answer(call("plugin:window|is_maximized"), true, true);
    expect_answer(call("plugin:window|is_always_on_top"), true, true);

    // Closing removes the window from the application, so the lookup by label answers null.
    EXPECT_TRUE(call("plugin:window|close").ok);
    EXPECT_EQ(harness_.app().get_webview_window("main"), nullptr);
}

TEST_F(CoreCommands, WindowCommandsActOnTheLabelledWindowAndFailForAMissingOne) {
    atrium::WindowSettings toolbar;
    toolbar.label = "annotation-toolbar";
    toolbar.resizable = false;
    toolbar.visible = false;
    harness_.open(toolbar);

    EXPECT_TRUE(call("plugin:window|show", {{"label", "annotation-toolbar"}}).ok);
    EXPECT_TRUE(platform::fake::window("annotation-toolbar")->is_visible());
    // The calling window passed to call selects the target here, in place of a "label" argument.
    expect_answer(call("plugin:window|is_resizable", Json::object(), "annotation-toolbar"), true,
                  false);
    // A window that cannot be resized is not maximized by the title-bar toggle.
    EXPECT_TRUE(
        call("plugin:window|internal_toggle_maximize", {{"label", "annotation-toolbar"}}).ok);
    expect_answer(call("plugin:window|is_maximized", {{"label", "annotation-toolbar"}}), true,
                  false);
    // The list is not in opening order: the toolbar, opened second, comes first.
    expect_answer(call("plugin:window|get_all_windows"), true,
                  Json::array({"annotation-toolbar", "main"}));

    // A missing target label and a missing calling window both fail with the same message.
    expect_answer(call("plugin:window|show", {{"label", "settings"}}), false, "window not found");
    expect_answer(call("plugin:window|title", Json::object(), "gone"), false, "window not found");
    EXPECT_TRUE(call("plugin:window|hide", {{"label", "main"}}).ok);
    EXPECT_FALSE(fake_main_->is_visible());
    // Dragging needs a shown window.
    expect_answer(call("plugin:window|start_dragging"), false, "the window is not shown");
}

TEST_F(CoreCommands, BadWindowArgumentsAreRefusedAndChangeNothing) {
    // Each body is refused before anything is applied: a null y counts as missing, a zero or
    // negative size is rejected, and unsupported commands differ in message from unknown ones.
    const std::tuple<const char*, Json, const char*> cases[] = {
        {"set_position",
         {{"x", "10"}, {"y", 0}},
         "invalid args `x` for command `set_position`: expected a number"},
        {"set_position",
         {{"x", 10}},
         "invalid args `y` for command `set_position`: missing required key"},
        {"set_size",
         {{"width", 0}, {"height", 10}},
         "invalid args `width` for command `set_size`: expected a positive number"},
        {"set_size",
         {{"width", 10}, {"height", -1}},
         "invalid args `height` for command `set_size`: expected a positive number"},
        {"set_always_on_top", Json::object(),
         "invalid args `value` for command `set_always_on_top`: missing required key"},
        {"set_ignore_cursor_events",
         {{"value", 1}},
         "invalid args `value` for command `set_ignore_cursor_events`: expected a boolean"},
        {"show", {{"label", 5}}, "invalid args `label` for command `show`: expected a string"},
        {"monitor_from_point",
         {{"x", 1}, {"y", nullptr}},
         "invalid args `y` for command `monitor_from_point`: missing required key"},
        {"activity_name", Json::object(), "not supported on this platform"},
        {"scene_identifier", Json::object(), "not supported on this platform"},
        {"set_title", {{"title", "x"}}, "Command set_title not found"},
        {"set_size_constraints", Json::object(), "Command set_size_constraints not found"},
    };
    for (const auto& [command, body, error] : cases) {
        SCOPED_TRACE(command);
        expect_answer(call(std::string("plugin:window|") + command, body), false, error);
    }
    // The window keeps its SetUp position and size and received no requests, so no refused call
    // had any effect.
    EXPECT_EQ(fake_main_->outer_position(), (platform::Point{10, 20}));
    EXPECT_EQ(fake_main_->inner_size(), (platform::Size{1280, 800}));
    EXPECT_FALSE(fake_main_->options().always_on_top);
    EXPECT_TRUE(fake_main_->requests().empty());
    // A raw-bytes body holds no named arguments.
    expect_answer(call("plugin:window|set_position", std::vector<std::uint8_t>{1, 2}), false,
                  "invalid args `x` for command `set_position`: missing required key");
}

TEST_F(CoreCommands, MonitorsAndTheCursorComeFromTheDesktop) {
    // Fields in order: name, position, size, work-area position, work-area size, scale factor and
    // the primary flag, as the right_json mapping below shows.
    const MonitorInfo left{"LEFT", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1, false};
    const MonitorInfo right{"RIGHT", {1920, 0}, {2560, 1440}, {1920, 30}, {2560, 1410}, 2, true};
    platform::fake::set_monitors_for_testing(std::vector{left, right});
    platform::fake::set_cursor_position_for_testing({2000.5, 12});

    const Json right_json = {{"name", "RIGHT"},
                             {"position", {{"x", 1920.0}, {"y", 0.0}}},
                             {"size", {{"width", 2560.0}, {"height", 1440.0}}},
                             {"workArea",
                              {{"position", {{"x", 1920.0}, {"y", 30.0}}},
                               {"size", {{"width", 2560.0}, {"height", 1410.0}}}}},
                             {"scaleFactor", 2.0}};
    auto all = call("plugin:window|available_monitors");
    ASSERT_TRUE(all.ok);
    ASSERT_EQ(all.value.size(), 2u);
    EXPECT_EQ(all.value[0]["name"], "LEFT");
    EXPECT_EQ(all.value[1], right_json);
    expect_answer(call("plugin:window|primary_monitor"), true, right_json);
    // Monitor edges are inclusive on the left: x 1920 is RIGHT, 1919.9 is still LEFT, and -1 lies
    // on no monitor and gives null.
    expect_answer(call("plugin:window|monitor_from_point", {{"x", 1920}, {"y", 0}}), true,
                  right_json);
    EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 1919.9}, {"y", 1079}}).value["name"],
              "LEFT");
    expect_answer(call("plugin:window|monitor_from_point", {{"x", -1}, {"y", 0}}), true, nullptr);
    expect_answer(call("plugin:window|cursor_position"), true, {{"x", 2000.5}, {"y", 12.0}});

    // The monitor holding most of the window.
    EXPECT_EQ(call("plugin:window|current_monitor").value["name"], "LEFT");
    ASSERT_TRUE(call("plugin:window|set_position", {{"x", 1500}, {"y", 0}}).ok);
    EXPECT_EQ(call("plugin:window|current_monitor").value["name"], "RIGHT");
    ASSERT_TRUE(call("plugin:window|set_position", {{"x", 9000}, {"y", 0}}).ok);
    expect_answer(call("plugin:window|current_monitor"), true, nullptr);

    // No monitor marked primary: the first stands in; no monitor at all: none.
    auto unmarked = right;
    unmarked.primary = false;
    platform::fake::set_monitors_for_testing(std::vector{left, unmarked});
    EXPECT_EQ(call("plugin:window|primary_monitor").value["name"], "LEFT");
    platform::fake::set_monitors_for_testing(std::vector<MonitorInfo>{});
    expect_answer(call("plugin:window|primary_monitor"), true, nullptr);
    expect_answer(call("plugin:window|available_monitors"), true, Json::array());
}

// The webview sits at (0,0) and has the window's 1280x800 inner size. Developer tools stay refused
// until a window is opened with devtools enabled.
TEST_F(CoreCommands, WebviewCommands) {
    expect_answer(call("plugin:webview|get_all_webviews"), true,
                  Json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
    expect_answer(call("plugin:webview|webview_position"), true, {{"x", 0.0}, {"y", 0.0}});
    expect_answer(call("plugin:webview|webview_size"), true,
                  {{"width", 1280.0}, {"height", 800.0}});
    expect_answer(call("plugin:webview|webview_size", {{"label", "nope"}}), false,
                  "webview not found");
    expect_answer(call("plugin:webview|internal_toggle_devtools"), false,
                  "developer tools are disabled for this window");

    atrium::WindowSettings canvas;
    canvas.label = "annotation-canvas";
    canvas.devtools = true;
    harness_.open(canvas);
    EXPECT_TRUE(
        call("plugin:webview|internal_toggle_devtools", {{"label", "annotation-canvas"}}).ok);
    EXPECT_TRUE(platform::fake::window("annotation-canvas")->devtools_open());
    expect_answer(call("plugin:webview|create_webview"), false, "Command create_webview not found");
}

// Each query answers a fixed value for the client; bundle_type is null, and exit is not a
// registered command.
TEST_F(CoreCommands, AppCommandsAnswerTheClientsIdentity) {
    const std::pair<const char*, Json> cases[] = {
        {"version", "0.1.24"},
        {"name", "tavrix"},
        {"identifier", "tech.tavrix.desktop"},
        {"atrium_version", std::string(atrium::kFrameworkVersion)},
        {"bundle_type", nullptr},
        {"supports_multiple_windows", true},
    };
    for (const auto& [command, value] : cases) {
        SCOPED_TRACE(command);
        expect_answer(call(std::string("plugin:app|") + command), true, value);
    }
    expect_answer(call("plugin:app|exit"), false, "Command exit not found");
}

// A handler must be "__CHANNEL__:" followed by a channel id. An empty id or a missing prefix is
// refused, and removal matches the numeric channelId exactly once.
TEST_F(CoreCommands, AppListenersAreRegisteredAndRemovedByChannel) {
    EXPECT_TRUE(call("plugin:app|register_listener",
                     {{"event", "back-button"}, {"handler", "__CHANNEL__:7"}})
                    .ok);
    expect_answer(
        call("plugin:app|register_listener", {{"event", "x"}, {"handler", "__CHANNEL__:"}}), false,
        "invalid args `handler` for command `register_listener`: expected a channel");
    expect_answer(call("plugin:app|register_listener", {{"event", "x"}, {"handler", "7"}}), false,
                  "invalid args `handler` for command `register_listener`: expected a channel");
    EXPECT_TRUE(
        call("plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 7}}).ok);
    expect_answer(call("plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 7}}),
                  false, "listener of `back-button` not found");
}

TEST_F(CoreCommands, ClosingAResourceDropsItOnce) {
    // A local Resource subclass is enough, since close only needs some resource stored under the
    // id.
    struct Thing : atrium::Resource {};
    auto rid = harness_.core().resources.add(std::make_shared<Thing>());
    expect_answer(call("plugin:resources|close", {{"rid", rid}}), true, nullptr);
    EXPECT_EQ(harness_.core().resources.get_any(rid), nullptr);
    const std::string invalid = "resource id " + std::to_string(rid) + " is invalid";
    // The second close fails because the first one dropped the id from the table; -1 fails
    // earlier, when the arguments are parsed.
    expect_answer(call("plugin:resources|close", {{"rid", rid}}), false, invalid);
    expect_answer(call("plugin:resources|close", {{"rid", -1}}), false,
                  "invalid args `rid` for command `close`: expected a non-negative integer");
}

}  // namespace
