// Close-to-tray: the page's setting and what closing the main window then does.
#include <gtest/gtest.h>

#include "atrium/Log.h"
#include "atrium/Tray.h"
#include "lib/CloseToTray.h"
#include "lib/Setup.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeTray.h"
#include "unit/AppFixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::fake_context;
using test_support::kStillRunning;
using test_support::run_app;

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(SetCloseToTray, AcceptsABooleanOrAnEnabledMemberAndIgnoresEverythingElse) {
    enum Outcome { True, False, Unchanged };
    struct Case {
        std::string payload;
        Outcome outcome;
    };
    const Case cases[] = {
        {"true", True},
        {"false", False},
        {" \n\t true \r\n ", True},
        {"\r\nfalse  ", False},
        {R"({"enabled":false})", False},
        {R"({"enabled":true,"other":1})", True},
        {R"({"enabled":"false"})", Unchanged},
        {R"({"enabled":0})", Unchanged},
        {R"({"enabled":null})", Unchanged},
        {R"({"Enabled":false})", Unchanged},
        {"{}", Unchanged},
        {"null", Unchanged},
        {R"("true")", Unchanged},
        {R"("false")", Unchanged},
        {"0", Unchanged},
        {"1", Unchanged},
        {"[false]", Unchanged},
        {"", Unchanged},
        {"   ", Unchanged},
        {"tru", Unchanged},
        {"False", Unchanged},
        {"true false", Unchanged},
        {"false,", Unchanged},
        {"false // off", Unchanged},
        {R"({"enabled":false)", Unchanged},
        {"\xEF\xBB\xBF"
         "false",
         Unchanged},                              // a byte-order mark is no JSON whitespace
        {"\"\xFF\"", Unchanged},                  // not UTF-8
        {std::string("false\0x", 7), Unchanged},  // the JSON reader would stop at the NUL
        {std::string("{\"enabled\":true}\0", 17), Unchanged},
        // JSON from a page nests at most 64 levels.
        {R"({"enabled":false,"x":)" + nested(63) + "}", False},
        {R"({"enabled":false,"x":)" + nested(64) + "}", Unchanged},
        {R"({"enabled":false,"x":)" + nested(200'000) + "}", Unchanged},
    };
    atrium::log::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE("payload: " + c.payload.substr(0, 80));
        for (bool before : {true, false}) {
            std::atomic<bool> flag{before};
            app_lib::on_set_close_to_tray(flag,
                                          atrium::Event{app_lib::kSetCloseToTrayEvent, c.payload});
            bool expected = c.outcome == True ? true : c.outcome == False ? false : before;
            EXPECT_EQ(flag.load(), expected) << "flag was " << before;
        }
    }
    EXPECT_TRUE(capture.sink().matching("close").empty());
}

class CloseMain : public ::testing::Test {
  protected:
    void SetUp() override { app_lib::set_annotation_prewarm_delay_for_testing(0ms); }
    void TearDown() override {
        app_lib::set_annotation_prewarm_delay_for_testing(app_lib::kAnnotationPrewarmDelay);
    }
};

TEST_F(CloseMain, BeforeThePageSaysAnythingClosingHidesMainAndOpenBringsItBack) {
    bool hidden = false, kept = false, tray_kept = false, shown_again = false;
    std::vector<std::string> requests;
    auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
        auto main = app.get_webview_window("main");
        ASSERT_TRUE(main->close());
        hidden = !*main->is_visible();
        kept = app.get_webview_window("main") == main;
        tray_kept = app.tray_by_id("main-tray") != nullptr;
        auto* fake = dynamic_cast<platform::fake::FakeWebWindow*>(main->native_for_main_thread());
        requests = fake->requests();
        dynamic_cast<platform::fake::FakeTray&>(
            *app.tray_by_id("main-tray")->native_for_main_thread())
            .choose_item(0);
        shown_again = *main->is_visible() && *main->is_focused();
    });
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_EQ(*code, kStillRunning);
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(tray_kept);
    EXPECT_EQ(requests, std::vector<std::string>{"hide"});
    EXPECT_TRUE(shown_again);
}

TEST_F(CloseMain, WithoutATrayClosingMinimizesMainInsteadOfHidingIt) {
    std::vector<std::string> requests;
    bool visible = false, kept = false;
    auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
        dynamic_cast<platform::fake::FakeTray&>(
            *app.tray_by_id("main-tray")->native_for_main_thread())
            .set_has_host(false);
        auto main = app.get_webview_window("main");
        ASSERT_TRUE(main->close());
        visible = *main->is_visible();
        kept = app.get_webview_window("main") == main;
        requests = dynamic_cast<platform::fake::FakeWebWindow*>(main->native_for_main_thread())
                       ->requests();
    });
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_EQ(*code, kStillRunning);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(visible) << "a hidden window could not be brought back without a tray";
    EXPECT_EQ(requests, std::vector<std::string>{"minimize"});
}

TEST_F(CloseMain, WhenTheTrayGoesAHiddenMainComesBackMinimizedAndAShownOneIsLeftAlone) {
    using Requests = std::vector<std::string>;
    for (bool hidden_first : {true, false}) {
        SCOPED_TRACE(hidden_first ? "hidden to the tray" : "shown");
        Requests requests;
        bool visible = false;
        auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
            auto main = app.get_webview_window("main");
            if (hidden_first) {
                ASSERT_TRUE(main->close());
            }
            auto& tray = dynamic_cast<platform::fake::FakeTray&>(
                *app.tray_by_id("main-tray")->native_for_main_thread());
            tray.set_has_host(false);
            tray.set_has_host(true);  // a tray that comes back changes nothing by itself
            requests = dynamic_cast<platform::fake::FakeWebWindow*>(main->native_for_main_thread())
                           ->requests();
            visible = *main->is_visible();
        });
        ASSERT_TRUE(code) << code.error().text;
        EXPECT_EQ(*code, kStillRunning);
        EXPECT_TRUE(visible);
        const Requests expected = hidden_first ? Requests{"hide", "minimize", "show"} : Requests{};
        EXPECT_EQ(requests, expected);
    }
}

TEST_F(CloseMain, AfterThePageSendsFalseClosingEndsTheClientWithCodeZero) {
    for (const atrium::Json& payload : {atrium::Json(false), atrium::Json{{"enabled", false}}}) {
        SCOPED_TRACE(payload.dump());
        bool main_gone = false;
        auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
            ASSERT_TRUE(app.emit(app_lib::kSetCloseToTrayEvent, payload));
            ASSERT_TRUE(app.get_webview_window("main")->close());
            main_gone = app.get_webview_window("main") == nullptr;
        });
        ASSERT_TRUE(code) << code.error().text;
        EXPECT_EQ(*code, 0);
        EXPECT_TRUE(main_gone);
    }
}

TEST_F(CloseMain, SettingFromAnotherThreadIsSeenByTheNextClose) {
    auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
        std::thread page([app] { (void)app.emit(app_lib::kSetCloseToTrayEvent, false); });
        page.join();
        (void)app.get_webview_window("main")->close();
    });
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_EQ(*code, 0);
}

TEST_F(CloseMain, ClosingAnotherWindowChangesNothing) {
    for (bool close_to_tray : {true, false}) {
        SCOPED_TRACE(close_to_tray);
        bool main_visible = false;
        auto code = run_app(fake_context(), app_lib::setup_app, [&](atrium::AppHandle& app) {
            (void)app.emit(app_lib::kSetCloseToTrayEvent, close_to_tray);
            atrium::WindowSettings canvas;
            canvas.label = "settings";
            auto other = app.create_window(canvas);
            ASSERT_TRUE(other);
            ASSERT_TRUE((*other)->close());
            EXPECT_EQ(app.get_webview_window("settings"), nullptr);
            main_visible = *app.get_webview_window("main")->is_visible();
        });
        ASSERT_TRUE(code) << code.error().text;
        EXPECT_EQ(*code, kStillRunning);
        EXPECT_TRUE(main_visible);
    }
}

}  // namespace
