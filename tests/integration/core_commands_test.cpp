// The framework's window, webview and menu commands against the real GTK/WebKitGTK back end
// under the virtual display and window manager that the test script provides.
#include <gtest/gtest.h>

#include <thread>

#include "atrium/AppCore.h"
#include "support/CoreCommandHarness.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using atrium::Json;
using testing_support::shell;

// Each test opens the main window from the app's own settings and waits until it is shown and has
// an X window id. Without the id, the xprop and xwininfo checks below would have no window to
// query.
class RealWindowCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        harness_ = std::make_unique<testing_support::CoreCommandHarness>();
        main_ = harness_->open(app_config::main_window_settings());
        // The check also needs a non-zero id because xid() answers 0 while the window has no
        // native handle, and `xprop -id 0` would not query this app's window.
        ASSERT_TRUE(
            pump_until([&] { return call("is_visible").value == true && xid() != 0; }, 10s));
    }

    // Adds the `plugin:window|` prefix to a bare command name. A call with no body sends an empty
    // JSON object.
    testing_support::Answer call(std::string_view command, Json body = Json::object()) {
        return harness_->call("plugin:window|" + std::string(command), std::move(body));
    }
    // Is 0 when the window has no native handle yet, because of value_or(0).
    std::uint64_t xid() { return main_->native_handle().value_or(0); }
    // Answers the tool's text output, so the checks only search it for a state name.
    std::string xprop(const char* property) {
        return shell("xprop -id " + std::to_string(xid()) + " " + property);
    }

    // Runs the main loop in slices of 30 ms, so that X events and GTK's layout (an idle of low
    // priority) are served, until `condition` holds or `limit` passes.
    template <typename F>
    bool pump_until(F condition, std::chrono::milliseconds limit) {
        auto& loop = *harness_->core().loop;
        return testing_support::wait_until(
            [&] {
                // loop.run() returns only when something quits it. The stopper thread ends each
                // slice after 30 ms and is joined before `condition` runs, so no thread outlives
                // the references it captured.
                std::thread stopper([&] {
                    std::this_thread::sleep_for(30ms);
                    loop.quit();
                });
                loop.run();
                stopper.join();
                return condition();
            },
            limit);
    }

    std::unique_ptr<testing_support::CoreCommandHarness> harness_;
    std::shared_ptr<atrium::Window> main_;
};

TEST_F(RealWindowCommands, GeometryAndStateFollowTheRequests) {
    ASSERT_TRUE(call("set_size", {{"width", 1000}, {"height", 700}}).ok);
    // The window requests take effect asynchronously, so the size is polled. Sizes come back as
    // doubles, which is why the compared values are 1000.0 and 700.0.
    EXPECT_TRUE(pump_until(
        [&] {
            return call("inner_size").value == Json{{"width", 1000.0}, {"height", 700.0}};
        },
        10s))
        << call("inner_size").value;
    ASSERT_TRUE(call("set_position", {{"x", 200}, {"y", 150}}).ok);
    EXPECT_TRUE(pump_until(
        [&] {
            return call("outer_position").value == Json{{"x", 200.0}, {"y", 150.0}};
        },
        10s))
        << call("outer_position").value;

    // The window manager's frame lies around the content.
    auto outer = call("outer_size").value;
    auto inner_at = call("inner_position").value;
    // The width may equal the inner width when the frame has no side borders. The height must be
    // strictly greater, because the frame adds at least a title bar.
    EXPECT_GE(outer["width"].get<double>(), 1000);
    EXPECT_GT(outer["height"].get<double>(), 700) << outer;
    // The content starts no higher than the outer top edge, which was placed at y 150.
    EXPECT_GE(inner_at["y"].get<double>(), 150) << inner_at;
    // The title, theme, scale and decoration flags come from app_config::main_window_settings()
    // and the single 1x display.
    EXPECT_EQ(call("title").value, "Tavrix");
    EXPECT_EQ(call("theme").value, "dark");
    EXPECT_EQ(call("scale_factor").value, 1.0);
    EXPECT_EQ(call("is_decorated").value, true);
    EXPECT_EQ(call("is_resizable").value, true);

    ASSERT_TRUE(call("set_always_on_top", {{"value", true}}).ok);
    // The always-on-top request is confirmed outside the framework, through the _NET_WM_STATE
    // property that the window manager keeps on the X window.
    EXPECT_TRUE(pump_until(
        [&] { return xprop("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; },
        10s))
        << xprop("_NET_WM_STATE");
    EXPECT_EQ(call("is_always_on_top").value, true);

    // The toggle is sent twice: the first call maximizes and the second restores, and each state
    // is waited for before the next call.
    ASSERT_TRUE(call("internal_toggle_maximize").ok);
    EXPECT_TRUE(pump_until([&] { return call("is_maximized").value == true; }, 10s));
    ASSERT_TRUE(call("internal_toggle_maximize").ok);
    EXPECT_TRUE(pump_until([&] { return call("is_maximized").value == false; }, 10s));

    ASSERT_TRUE(call("hide").ok);
    // Hiding is confirmed through the X map state reported by xwininfo, not only through the
    // framework's own flag.
    EXPECT_TRUE(pump_until(
        [&] {
            return shell("xwininfo -id " + std::to_string(xid())).find("IsUnMapped") !=
                   std::string::npos;
        },
        10s));
    EXPECT_EQ(call("is_visible").value, false);
    ASSERT_TRUE(call("show").ok);
    // Unlike hide, is_visible is checked at once after show, with no pumping.
    EXPECT_EQ(call("is_visible").value, true);
}

TEST_F(RealWindowCommands, MonitorsAndThePointerComeFromTheDisplay) {
    auto monitors = call("available_monitors").value;
    // The test display has exactly one 1920x1080 screen at the origin.
    ASSERT_EQ(monitors.size(), 1u) << monitors;
    EXPECT_EQ(monitors[0]["size"], (Json{{"width", 1920.0}, {"height", 1080.0}}));
    EXPECT_EQ(monitors[0]["position"], (Json{{"x", 0.0}, {"y", 0.0}}));
    EXPECT_EQ(call("primary_monitor").value, monitors[0]);
    EXPECT_EQ(call("current_monitor").value, monitors[0]);
    // (1919, 1079) is the last pixel inside the monitor. (1920, 0) is one pixel past its right
    // edge, so no monitor covers it and the answer is null.
    EXPECT_EQ(call("monitor_from_point", {{"x", 1919}, {"y", 1079}}).value, monitors[0]);
    EXPECT_EQ(call("monitor_from_point", {{"x", 1920}, {"y", 0}}).value, nullptr);

    // The pointer is moved by an X client outside the app. The position is polled because the app
    // may read it before the move is seen.
    shell("xdotool mousemove 321 432");
    EXPECT_TRUE(pump_until(
        [&] {
            return call("cursor_position").value == Json{{"x", 321.0}, {"y", 432.0}};
        },
        5s))
        << call("cursor_position").value;
}

TEST_F(RealWindowCommands, AMenuBarTakesItsPlaceAboveThePage) {
    auto made = harness_->call("plugin:menu|create_default");
    ASSERT_TRUE(made.ok);
    // The menu is referred to by the resource id that create_default answered, together with its
    // kind.
    ASSERT_TRUE(harness_
                    ->call("plugin:menu|set_as_window_menu",
                           Json{{"rid", made.value["rid"]}, {"kind", "Menu"}})
                    .ok);
    // The bar is inside the window: the window keeps its size and the page gets the rest.
    auto window = call("inner_size").value;
    // The wait ends once the web view has moved down, that is, once the bar has been laid out
    // above it.
    EXPECT_TRUE(pump_until(
        [&] {
            return harness_->call("plugin:webview|webview_position").value["y"].get<double>() > 0;
        },
        10s));
    auto at = harness_->call("plugin:webview|webview_position").value;
    auto size = harness_->call("plugin:webview|webview_size").value;
    EXPECT_EQ(call("inner_size").value, window);
    EXPECT_EQ(at["x"], 0.0);
    EXPECT_EQ(size["width"], window["width"]);
    // The bar and the page share the window's height. For example, a 30-pixel bar in a 700-pixel
    // window leaves the page at y 30 with a height of 670.
    EXPECT_EQ(at["y"].get<double>() + size["height"].get<double>(), window["height"].get<double>())
        << at << size;
}

}  // namespace

namespace {

// The tray group over the real tray indicator: every change is taken, the image files go to
// the directory the page names, and removing the icon lets it go.
TEST(RealTrayCommands, APageTrayIsChangedAndRemoved) {
    testing_support::CoreCommandHarness harness;
    // Every call is expected to succeed. The lambda answers only the value, so each step below can
    // take ids straight from it.
    auto call = [&](std::string_view key, Json body) {
        auto answer = harness.call(key, std::move(body));
        EXPECT_TRUE(answer.ok) << key << ": " << answer.value;
        return answer.value;
    };
    // Builds a 1x1 opaque grey image. Different shades give the tray its first icon and a distinct
    // replacement.
    auto image = [&](std::uint8_t shade) {
        return call(
            "plugin:image|new",
            {{"rgba", Json::array({shade, shade, shade, 255})}, {"width", 1}, {"height", 1}});
    };
    auto item = call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "One"}}}});
    auto line =
        call("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
    // Menu items are passed to the new menu by resource id and kind, not by value.
    Json items = Json::array({Json{{"rid", item["rid"]}, {"kind", "MenuItem"}},
                              Json{{"rid", line["rid"]}, {"kind", "Predefined"}}});
    auto menu =
        call("plugin:menu|new", Json{{"kind", "Menu"}, {"options", Json{{"items", items}}}});
    Json menu_ref{{"rid", menu["rid"]}, {"kind", "Menu"}};

    auto made =
        call("plugin:tray|new",
             {{"options", {{"id", "real-page-tray"}, {"icon", image(10)}, {"menu", menu_ref}}}});
    Json rid = made["rid"];
    // mkdtemp replaces the trailing XXXXXX in place, so `dir` then holds the real directory name.
    char dir[] = "/tmp/tavrix-tray-icons-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The icon directory is an `icons` folder inside the fresh directory, not yet created. The
    // listing below checks that set_icon put a file there.
    call("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", std::string(dir) + "/icons"}});
    call("plugin:tray|set_icon", {{"rid", rid}, {"icon", image(200)}});
    EXPECT_NE(shell(std::string("ls ") + dir + "/icons"), "") << "the new image is written there";
    call("plugin:tray|set_menu", {{"rid", rid}, {"menu", menu_ref}});
    call("plugin:tray|set_title", {{"rid", rid}, {"title", "Title"}});
    call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Tip"}});
    // Hiding and then showing again must both be accepted by the tray indicator.
    call("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}});
    call("plugin:tray|set_visible", {{"rid", rid}, {"visible", true}});
    // Removal goes by the page's id, not by the resource id, and afterwards the app must no longer
    // find the tray under that id.
    call("plugin:tray|remove_by_id", {{"id", "real-page-tray"}});
    EXPECT_EQ(harness.app().tray_by_id("real-page-tray"), nullptr);
    shell(std::string("rm -rf ") + dir);
}

}  // namespace
