/*
 * Checks how Builder collects plugins, managed states and setup hooks, and what App::run then does
 * with them, all against the fake desktop platform. Most tests build from context_with_main, which
 * configures one unlabelled window that is later found as "main". Inside run, configured windows
 * are created first, then the setup hook runs, and the run ends with the code of the first exit
 * request. TestPlugin writes each lifecycle call into a caller-owned vector, so the tests can
 * compare the order of initialize, exit hooks and on_exit.
 */
#include <gtest/gtest.h>

#include <thread>

#include "atrium/App.h"
#include "atrium/AppCore.h"
#include "atrium/Log.h"
#include "atrium/Scripts.h"
#include "platform/fake/FakeDesktop.h"

namespace builder_test {
// Kept in a named namespace because the duplicate-state error text quotes the type's qualified
// name, 'builder_test::StateA'.
struct StateA {
    int value = 0;
};
}  // namespace builder_test

namespace {

using atrium::AppContext;
using atrium::Builder;
using builder_test::StateA;

// Pushes its tag on initialize and the negated tag on on_exit into a shared vector, so a single
// vector shows both when and in what order each plugin was started and stopped.
class TestPlugin final : public atrium::Plugin {
  public:
    TestPlugin(std::string name, int tag, std::vector<int>* initialized = nullptr)
        : name_(std::move(name)), tag_(tag), initialized_(initialized) {}
    std::string name() const override { return name_; }
    atrium::Result<void> initialize(atrium::AppHandle&, const atrium::Json&) override {
        if (initialized_) initialized_->push_back(tag_);
        return {};
    }
    void on_exit(atrium::AppHandle&) override {
        if (initialized_) initialized_->push_back(-tag_);
    }

  private:
    std::string name_;
    int tag_;
    // May be null, in which case nothing is recorded; it is not owned, so the vector must outlive
    // the plugin.
    std::vector<int>* initialized_;
};

// The window has a title but no label, yet the tests reach it as "main", and a second unlabelled
// window clashes with it, so an unlabelled window takes that label.
AppContext context_with_main() {
    AppContext context;
    context.config.identifier = "test.app";
    atrium::WindowSettings main;
    main.title = "Main";
    context.config.windows.push_back(main);
    return context;
}

// The second "a" replaces the first, so tag 1 is never initialized, and it moves after "b";
// initialization follows plugin_names, giving 2 then 3.
TEST(Builder, RegisteringAPresentNameMovesItToTheEnd) {
    std::vector<int> initialized;
    Builder builder;
    builder.plugin(std::make_unique<TestPlugin>("a", 1, &initialized))
        .plugin(std::make_unique<TestPlugin>("b", 2, &initialized))
        .plugin(std::make_unique<TestPlugin>("a", 3, &initialized));
    EXPECT_EQ(builder.plugin_names(), (std::vector<std::string>{"b", "a"}));

    auto app = builder.build(context_with_main());
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ(initialized, (std::vector<int>{2, 3}));
}

// The refused second manage call leaves the stored StateA with value 1, not 2.
TEST(Builder, SecondPlacementOfAStateFailsAndKeepsTheFirst) {
    Builder builder;
    ASSERT_TRUE(builder.manage(std::make_shared<StateA>(StateA{1})));
    auto second = builder.manage(std::make_shared<StateA>(StateA{2}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text,
              "state for type 'builder_test::StateA' is already being managed");
    EXPECT_EQ(builder.states().try_get<StateA>()->value, 1);
}

// exit(7) is called inside setup, yet setup still returns normally and run reports 7 afterwards,
// so exit only requests the end of the loop.
TEST(App, RunCreatesConfiguredWindowsBeforeSetupAndExitsWithTheRequestedCode) {
    Builder builder;
    bool main_existed_in_setup = false;
    builder.setup([&](atrium::App& app) -> atrium::Result<void> {
        main_existed_in_setup = app.handle().get_webview_window("main") != nullptr;
        app.handle().exit(7);
        return {};
    });
    auto app = builder.build(context_with_main());
    ASSERT_TRUE(app);
    auto code = app->run();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 7);
    EXPECT_TRUE(main_existed_in_setup);
}

// exit is called twice with 0 and 3; the first code wins and the hooks still run only once. The
// expected order 9, 1, 2, -9 shows plugin initialization, then the hooks in registration order,
// then the plugin's on_exit.
TEST(App, ExitHooksRunOnceInOrderBeforeThePluginsOnExit) {
    std::vector<int> order;
    Builder builder;
    builder.plugin(std::make_unique<TestPlugin>("p", 9, &order));
    builder.setup([&](atrium::App& app) -> atrium::Result<void> {
        app.handle().on_exit([&](atrium::AppHandle&) { order.push_back(1); });
        app.handle().on_exit([&](atrium::AppHandle&) { order.push_back(2); });
        app.handle().exit(0);
        app.handle().exit(3);
        return {};
    });
    auto app = builder.build(context_with_main());
    ASSERT_TRUE(app);
    auto code = app->run();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(order, (std::vector<int>{9, 1, 2, -9}));
}

TEST(App, FailingSetupHookIsFatalWithItsText) {
    Builder builder;
    builder.setup([](atrium::App&) -> atrium::Result<void> { return platform::fail("no tray"); });
    auto app = builder.build(context_with_main());
    ASSERT_TRUE(app);
    auto code = app->run();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text, "Failed to setup app: no tray");
}

// Making the next window creation fail breaks the configured main window, and setup_ran staying
// false shows that setup never runs after a window failure.
TEST(App, FailingConfiguredWindowIsFatal) {
    Builder builder;
    bool setup_ran = false;
    builder.setup([&](atrium::App&) -> atrium::Result<void> {
        setup_ran = true;
        return {};
    });
    auto app = builder.build(context_with_main());
    ASSERT_TRUE(app);
    platform::fake::fail_next_window_for_testing("no display");
    auto code = app->run();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text, "Failed to setup app: no display");
    EXPECT_FALSE(setup_ran);
}

// hide and is_visible are called on a worker, yet is_visible reports false right after hide, so
// the requests are carried out in order on the main thread. The worker's exit ends run, and
// joining afterwards keeps seen alive until it is read.
TEST(App, WindowRequestsFromAnotherThreadRunOnTheMainThread) {
    Builder builder;
    std::thread worker;
    std::optional<atrium::Result<bool>> seen;
    builder.setup([&](atrium::App& app) -> atrium::Result<void> {
        auto handle = app.handle();
        worker = std::thread([handle, &seen] {
            auto main = handle.get_webview_window("main");
            (void)main->hide();
            seen = main->is_visible();
            EXPECT_FALSE(handle.is_main_thread());
            handle.exit(0);
        });
        return {};
    });
    auto app = builder.build(context_with_main());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->run());
    worker.join();
    ASSERT_TRUE(seen && *seen);
    EXPECT_FALSE(**seen);
}

// A default WindowSettings takes the label "main" as well, so create_window answers an error
// instead of a second window.
TEST(App, CreatingATakenLabelFails) {
    Builder builder;
    std::optional<atrium::Result<std::shared_ptr<atrium::Window>>> second;
    builder.setup([&](atrium::App& app) -> atrium::Result<void> {
        atrium::WindowSettings again;
        second = app.handle().create_window(again);
        app.handle().exit(0);
        return {};
    });
    auto app = builder.build(context_with_main());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->run());
    ASSERT_TRUE(second && !*second);
    EXPECT_EQ(second->error().text, "a webview with label `main` already exists");
}

// Offers its script to every page, and its name includes the script so that two instances do not
// replace each other by name.
class ScriptPlugin final : public atrium::Plugin {
  public:
    explicit ScriptPlugin(std::string script) : script_(std::move(script)) {}
    std::string name() const override { return "scripted-" + script_; }
    std::vector<std::string> page_scripts() const override { return {script_}; }

  private:
    std::string script_;
};

// Expected order: the bridge script kInitJs, then plugin scripts in registration order, then the
// context's global API scripts in their given order.
TEST(App, PagesGetTheBridgeThenPluginScriptsThenTheGlobalApiScripts) {
    Builder builder;
    builder.plugin(std::make_unique<ScriptPlugin>("plugin-a"))
        .plugin(std::make_unique<ScriptPlugin>("plugin-b"));
    std::vector<std::string> scripts;
    builder.setup([&](atrium::App& app) -> atrium::Result<void> {
        scripts = platform::fake::window("main")->options().init_scripts;
        app.handle().exit(0);
        return {};
    });
    auto context = context_with_main();
    context.global_api_scripts = {"core-api", "plugin-api"};
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->run());
    EXPECT_EQ(scripts, (std::vector<std::string>{atrium::scripts::kInitJs, "plugin-a", "plugin-b",
                                                 "core-api", "plugin-api"}));
}

// close removes the window from the handle's lookup at once, while setup is still running.
TEST(App, ClosedWindowIsForgotten) {
    Builder builder;
    builder.setup([&](atrium::App& app) -> atrium::Result<void> {
        EXPECT_TRUE(app.handle().get_webview_window("main")->close());
        EXPECT_EQ(app.handle().get_webview_window("main"), nullptr);
        app.handle().exit(0);
        return {};
    });
    auto app = builder.build(context_with_main());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->run());
}

}  // namespace
