// The screen-annotation windows and commands on the fake desktop: the monitor choice, the
// toolbar's geometry, the build with its styles and records, and the commands' states.
#include <gtest/gtest.h>

#include "atrium/Log.h"
#include "platform/fake/FakeDesktop.h"
#include "screen_annotation/AnnotationCommands.h"
#include "screen_annotation/ScreenAnnotation.h"
#include "unit/AppFixture.h"

namespace {

namespace sa = app_lib::screen_annotation;
using platform::MonitorInfo;
using platform::fake::FakeWebWindow;
using sa::MonitorArea;
using sa::ToolbarArea;

// Looks the canvas up by its label among the fake desktop's windows; the tests expect null here
// when no window carries the label.
FakeWebWindow* canvas() {
    return platform::fake::window("annotation-canvas");
}
FakeWebWindow* toolbar() {
    return platform::fake::window("annotation-toolbar");
}

// Runs body on the main thread of an application on the fake desktop.
void with_app(const std::function<void(atrium::AppHandle&)>& body) {
    // The setup step does nothing, so only body touches the application; a failed run reports its
    // error text through the assertion.
    auto code = test_support::run_app(
        test_support::fake_context(), [](atrium::App&) -> atrium::Result<void> { return {}; },
        body);
    ASSERT_TRUE(code) << code.error().text;
}

// Keeps the records' order, so a whole sequence of log lines can be compared in one expectation.
std::vector<std::string> texts(const std::vector<atrium::log::Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.text);
    return out;
}

// Tests that change the fake monitors or the cursor use this fixture so the next test starts from
// the default monitor set and a cursor at the origin.
class ScreenAnnotation : public ::testing::Test {
  protected:
    // Resetting the monitors to nullopt restores the default set, which in the open test below is
    // one 1920x1080 monitor at (0, 0) and scale 1.
    void TearDown() override {
        platform::fake::set_monitors_for_testing(std::nullopt);
        platform::fake::set_cursor_position_for_testing({0, 0});
    }
};

// The rules in order: a valid index wins even with the cursor elsewhere; then the monitor under
// the cursor; then the primary, even one missing from the list ("other"); then the first in the
// list. An empty list fails whatever the index.
TEST(ScreenAnnotationMonitor, ChoosesByIndexThenCursorThenPrimaryThenFirst) {
    // A monitor spans [x, x + width) by [y, y + height): the point (1920, 500) lies on right, not
    // left, and (10, 1080) lies below both, so that case falls through to the primary.
    const MonitorArea left{0, 0, 1920, 1080, 1}, right{1920, 0, 1920, 1080, 1},
        other{0, 1080, 800, 600, 1};
    const std::vector<MonitorArea> two{left, right};
    using Cursor = std::optional<std::pair<std::int32_t, std::int32_t>>;
    struct Case {
        const char* name;
        std::vector<MonitorArea> monitors;
        std::optional<MonitorArea> primary;
        std::optional<std::uint64_t> index;
        Cursor cursor;
        std::optional<MonitorArea> chosen;  // none: "no monitors available"
    };
    const Case cases[] = {
        {"index 0 wins over the cursor", two, right, 0, Cursor({2000, 10}), left},
        {"index in range", two, left, 1, Cursor({0, 0}), right},
        {"index out of range: the primary", two, right, 2, Cursor({0, 0}), right},
        {"index out of range, no primary: the first", two, std::nullopt, 7, std::nullopt, left},
        {"cursor on the left monitor's right edge line: the right", two, left, std::nullopt,
         Cursor({1920, 500}), right},
        {"cursor on the bottom edge line belongs to no monitor", two, right, std::nullopt,
         Cursor({10, 1080}), right},
        {"cursor on no monitor: the primary", two, other, std::nullopt, Cursor({-5, -5}), other},
        {"cursor unknown: the primary", two, right, std::nullopt, std::nullopt, right},
        {"no primary: the first", two, std::nullopt, std::nullopt, Cursor({-5, -5}), left},
        {"empty list", {}, std::nullopt, std::nullopt, Cursor({0, 0}), std::nullopt},
        {"empty list with an index", {}, std::nullopt, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = sa::choose_monitor(c.monitors, c.primary, c.index, c.cursor);
        if (c.chosen) {
            ASSERT_TRUE(chosen) << chosen.error().text;
            EXPECT_EQ(*chosen, *c.chosen);
        } else {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().text, "no monitors available");
        }
    }
}

// The toolbar is 500x60 logical pixels times the scale, centred horizontally and 24 times the
// scale below the monitor's top. At 2560x1440 and scale 1.5 it is 750x90, x = 1920 + (2560 - 750)
// / 2 = 2825, y = 36.
TEST(ScreenAnnotationMonitor, ToolbarIsCentredNearTheTopAndScaledWithRoundingAndSaturation) {
    struct Case {
        MonitorArea monitor;
        ToolbarArea toolbar;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // At scale 1.125 the sizes 562.5 and 67.5 round up to 563 and 68, while x = (1920 - 563) / 2 =
    // 678.5 rounds down to 678. A monitor narrower than the toolbar keeps x at its own left edge.
    const Case cases[] = {
        {{0, 0, 1920, 1080, 1}, {710, 24, 500, 60}},
        {{1920, 0, 2560, 1440, 1.5}, {2825, 36, 750, 90}},
        {{0, 0, 1920, 1080, 1.125}, {678, 27, 563, 68}},
        {{100, 50, 400, 300, 1}, {100, 74, 500, 60}},       // narrower than the toolbar
        {{0, 0, 1365, 768, 1}, {432, 24, 500, 60}},         // an odd difference rounds down
        {{0, 0, 1920, 1080, -1}, {960, -24, 0, 0}},         // negative sizes saturate at 0
        {{10, 20, 1920, 1080, nan}, {10 + 960, 20, 0, 0}},  // not a number gives 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.monitor.width << "x" << c.monitor.height << " @" << c.monitor.scale);
        EXPECT_EQ(sa::toolbar_area(c.monitor), c.toolbar);
    }
}

// The canvas covers the whole monitor but starts hidden and lets the cursor pass through, and it
// never takes focus. The toolbar is shown and owned by the canvas. Each window is raised exactly
// once during the build.
TEST_F(ScreenAnnotation, OpenBuildsAHiddenClickThroughCanvasAndAShownToolbarWithTheirStyles) {
    atrium::log::ScopedCapture capture;
    std::string canvas_handle, toolbar_handle;
    with_app([&](atrium::AppHandle& app) {
        ASSERT_TRUE(sa::open_annotation_overlay(app, std::nullopt));
        ASSERT_NE(canvas(), nullptr);
        ASSERT_NE(toolbar(), nullptr);
        // The handles are read inside the application run because the expected log lines below
        // embed them.
        canvas_handle = atrium::log::format_handle(canvas()->native_handle());
        toolbar_handle = atrium::log::format_handle(toolbar()->native_handle());

        const auto& c = canvas()->options();
        EXPECT_EQ(c.url, "atrium://localhost/desktop-annotation/canvas");
        EXPECT_EQ(c.title, "Tavrix Screen Annotation Canvas");
        EXPECT_FALSE(canvas()->is_visible());
        EXPECT_TRUE(canvas()->ignores_cursor());
        EXPECT_EQ(canvas()->outer_position(), (platform::Point{0, 0}));
        EXPECT_EQ(canvas()->inner_size(), (platform::Size{1920, 1080}));
        EXPECT_FALSE(c.focusable) << "the canvas never takes the focus";
        EXPECT_FALSE(c.focus);

        const auto& t = toolbar()->options();
        EXPECT_EQ(t.url, "atrium://localhost/desktop-annotation/toolbar");
        EXPECT_EQ(t.title, "Tavrix Screen Annotation Toolbar");
        EXPECT_TRUE(toolbar()->is_visible());
        EXPECT_FALSE(toolbar()->ignores_cursor());
        EXPECT_EQ(toolbar()->outer_position(), (platform::Point{710, 24}));
        EXPECT_EQ(toolbar()->inner_size(), (platform::Size{500, 60}));
        EXPECT_TRUE(t.focusable) << "the toolbar may take the focus";
        EXPECT_EQ(toolbar()->owner(), canvas()) << "whatever raises the canvas, not above it";
        EXPECT_EQ(canvas()->owner(), nullptr);

        // Both windows share these styles: borderless, transparent, topmost, off the taskbar and
        // with content protection.
        for (auto* w : {canvas(), toolbar()}) {
            SCOPED_TRACE(w->options().label);
            const auto& o = w->options();
            EXPECT_TRUE(o.transparent);
            EXPECT_FALSE(o.decorations);
            EXPECT_FALSE(o.shadow);
            EXPECT_FALSE(o.resizable);
            EXPECT_TRUE(o.always_on_top);
            EXPECT_FALSE(o.always_on_bottom);
            EXPECT_TRUE(o.skip_taskbar);
            EXPECT_TRUE(o.content_protected);
            EXPECT_EQ(std::ranges::count(w->requests(), "raise"), 1);
        }
    });
    // Every "[annotation]" record comes from the screen_annotation target. The expected order
    // shows that both windows are built before either is configured, and the configuration step
    // logs an extended style value and the results of its calls.
    const auto records = capture.sink().matching("[annotation]");
    for (const auto& r : records) EXPECT_EQ(r.target, "app_lib::screen_annotation");
    EXPECT_EQ(
        texts(records),
        (std::vector<std::string>{
            "[annotation] open_annotation_overlay called, monitor_index=None",
            "[annotation] no existing windows found, building canvas + toolbar from scratch",
            "[annotation] selected monitor: pos=(0, 0) size=1920x1080 scale=1",
            "[annotation] canvas window built, is_visible=false",
            "[annotation] toolbar window built, is_visible=true position=(710, 24) size=500x60",
            "[annotation] configure_canvas_window: hwnd=" + canvas_handle +
                " ex_style=0x8000088 set_window_pos=true set_display_affinity=true",
            "[annotation] configure_toolbar_window: hwnd=" + toolbar_handle +
                " ex_style=0x88 set_window_pos=true set_display_affinity=true is_visible=true",
            "[annotation] build_overlay_windows finished, show_toolbar=true toolbar "
            "is_visible=true",
        }));
}

TEST_F(ScreenAnnotation, BuildsOverTheMonitorUnderTheCursorInPhysicalPixels) {
    // The fake monitors are given in logical units at scale 1.5. RIGHT, logically 2560 / 1.5 x 960
    // at x = 1280, is reported physically as 2560x1440 at (1920, 0).
    platform::fake::set_monitors_for_testing(std::vector<MonitorInfo>{
        {"LEFT", {0, 0}, {1280, 720}, {0, 0}, {1280, 720}, 1.5, true},
        {"RIGHT", {1280, 0}, {2560 / 1.5, 960}, {1280, 0}, {2560 / 1.5, 960}, 1.5, false},
    });
    // The cursor's x of 1300 lies past RIGHT's logical left edge of 1280, so the build goes over
    // RIGHT.
    platform::fake::set_cursor_position_for_testing({1300, 10});
    atrium::log::ScopedCapture capture;
    with_app([](atrium::AppHandle& app) {
        ASSERT_TRUE(sa::prewarm_annotation_overlay(app, std::nullopt));
        // Physical 2560x1440 at (1920, 0); the framework places windows in logical pixels.
        EXPECT_EQ(canvas()->outer_position(), (platform::Point{1280, 0}));
        EXPECT_EQ(canvas()->inner_size(), (platform::Size{2560 / 1.5, 960}));
        // This is the physical toolbar area (2825, 36) from the scale-1.5 case above, divided by
        // the scale. The size stays 500x60 logical, which is 750x90 physical.
        EXPECT_EQ(toolbar()->outer_position(), (platform::Point{2825 / 1.5, 36 / 1.5}));
        EXPECT_EQ(toolbar()->inner_size(), (platform::Size{500, 60}));
        // Prewarm builds the same windows as open but leaves the toolbar hidden, as the
        // "show_toolbar=false" log line confirms.
        EXPECT_FALSE(toolbar()->is_visible());
    });
    EXPECT_EQ(capture.sink().matching("selected monitor").at(0).text,
              "[annotation] selected monitor: pos=(1920, 0) size=2560x1440 scale=1.5");
    EXPECT_EQ(
        capture.sink().matching("build_overlay_windows finished").at(0).text,
        "[annotation] build_overlay_windows finished, show_toolbar=false toolbar is_visible=false");
}

// Monitor selection fails before any window is created, so neither label is taken afterwards.
TEST_F(ScreenAnnotation, FailsWithoutMonitorsAndBuildsNothing) {
    platform::fake::set_monitors_for_testing(std::vector<MonitorInfo>{});
    with_app([](atrium::AppHandle& app) {
        auto built = sa::open_annotation_overlay(app, 0);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().text, "no monitors available");
        EXPECT_EQ(canvas(), nullptr);
        EXPECT_EQ(toolbar(), nullptr);
    });
}

// The canvas label is checked first, so the second build fails before the toolbar's Hidden
// argument can take effect. The existing canvas gets no new requests, and the window count still
// includes the main window.
TEST_F(ScreenAnnotation, ASecondBuildFailsOnTheTakenLabelAndLeavesBothWindowsAlone) {
    atrium::log::ScopedCapture capture;
    with_app([](atrium::AppHandle& app) {
        ASSERT_TRUE(sa::build_overlay_windows(app, std::nullopt, sa::Toolbar::Shown));
        auto requests = canvas()->requests();
        auto built = sa::build_overlay_windows(app, std::nullopt, sa::Toolbar::Hidden);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().text,
                  "failed to create canvas window: a webview with label `annotation-canvas` "
                  "already exists");
        EXPECT_EQ(canvas()->requests(), requests);
        EXPECT_TRUE(toolbar()->is_visible());
        EXPECT_EQ(platform::fake::windows().size(), 3u);  // main, canvas, toolbar
    });
    auto warnings = capture.sink().matching("failed to create canvas window");
    ASSERT_EQ(warnings.size(), 1u);
    // The failure is logged exactly once, at warning level, as well as being returned.
    EXPECT_EQ(warnings[0].level, atrium::log::Level::Warn);
}

// A plain window already holds the toolbar label. The canvas gets built, but because configuration
// only runs after both windows exist, it stays unconfigured: it is neither click-through nor
// content-protected, and it remains focusable.
TEST_F(ScreenAnnotation, AFailedToolbarBuildLeavesTheCanvasHiddenAndUnconfigured) {
    with_app([](atrium::AppHandle& app) {
        atrium::WindowSettings taken;
        taken.label = "annotation-toolbar";
        ASSERT_TRUE(app.create_window(taken));
        auto built = sa::build_overlay_windows(app, std::nullopt, sa::Toolbar::Shown);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().text,
                  "failed to create toolbar window: a webview with label `annotation-toolbar` "
                  "already exists");
        ASSERT_NE(canvas(), nullptr);
        EXPECT_FALSE(canvas()->is_visible());
        EXPECT_FALSE(canvas()->ignores_cursor());
        EXPECT_FALSE(canvas()->options().content_protected);
        EXPECT_TRUE(canvas()->options().focusable);
    });
}

// Only a plain window holds the canvas label. After open, the window found under that label
// carries the canvas URL, and a shown toolbar exists.
TEST_F(ScreenAnnotation, OpenWithOnlyOneWindowRebuildsBoth) {
    with_app([](atrium::AppHandle& app) {
        atrium::WindowSettings lone;
        lone.label = "annotation-canvas";
        ASSERT_TRUE(app.create_window(lone));
        ASSERT_TRUE(sa::open_annotation_overlay(app, std::nullopt));
        ASSERT_NE(canvas(), nullptr);
        EXPECT_EQ(canvas()->options().url, "atrium://localhost/desktop-annotation/canvas");
        ASSERT_NE(toolbar(), nullptr);
        EXPECT_TRUE(toolbar()->is_visible());
    });
}

TEST_F(ScreenAnnotation, PrewarmSkipsWhenWindowsExistAndCloseThenOpenReusesThem) {
    atrium::log::ScopedCapture capture;
    with_app([](atrium::AppHandle& app) {
        std::vector<std::string> events;
        app.listen("annotation://closed",
                   [&](const atrium::Event& e) { events.push_back(e.payload); });

        EXPECT_EQ(sa::is_annotation_canvas_visible(app), false);
        EXPECT_EQ(sa::is_annotation_toolbar_visible(app), false);
        ASSERT_TRUE(sa::close_annotation_overlay(app)) << "closing without windows succeeds";
        EXPECT_EQ(events, std::vector<std::string>{"null"});

        // The second prewarm finds the windows already there and skips, which the single
        // "skipping" log line below confirms.
        ASSERT_TRUE(sa::prewarm_annotation_overlay(app, 0));
        ASSERT_TRUE(sa::prewarm_annotation_overlay(app, 0));
        EXPECT_EQ(sa::is_annotation_canvas_visible(app), false);
        EXPECT_EQ(sa::is_annotation_toolbar_visible(app), false);
        auto* built_canvas = canvas();
        auto* built_toolbar = toolbar();

        // The default set has one monitor, so index 1 falls back to the primary. The windows are
        // already over it, so they are reused in place rather than rebuilt.
        ASSERT_TRUE(sa::open_annotation_overlay(app, 1))
            << "an index past the list: the primary, where they are";
        EXPECT_EQ(canvas(), built_canvas);
        EXPECT_EQ(toolbar(), built_toolbar);
        EXPECT_EQ(sa::is_annotation_toolbar_visible(app), true);
        EXPECT_EQ(sa::is_annotation_canvas_visible(app), false);

        // Close undoes the interactive state: the canvas is hidden and click-through again, the
        // toolbar is hidden, and a second "null" event is emitted.
        ASSERT_TRUE(sa::set_annotation_interactive(app, true, false));
        ASSERT_TRUE(sa::close_annotation_overlay(app));
        EXPECT_FALSE(canvas()->is_visible());
        EXPECT_TRUE(canvas()->ignores_cursor());
        EXPECT_FALSE(toolbar()->is_visible());
        EXPECT_EQ(events, (std::vector<std::string>{"null", "null"}));

        ASSERT_TRUE(sa::open_annotation_overlay(app, std::nullopt));
        EXPECT_EQ(canvas(), built_canvas);
        EXPECT_EQ(toolbar(), built_toolbar);
        EXPECT_TRUE(toolbar()->is_visible());
        EXPECT_FALSE(canvas()->is_visible());
        EXPECT_EQ(platform::fake::windows().size(), 3u);
    });
    // Each of the two opens logs the re-open path once. The first "toolbar.show()" record reports
    // the call's result and the visibility that followed.
    EXPECT_EQ(capture.sink().matching("windows already exist, skipping").size(), 1u);
    EXPECT_EQ(texts(capture.sink().matching("re-open path")),
              std::vector<std::string>(
                  2, "[annotation] reusing existing canvas/toolbar windows (re-open path)"));
    EXPECT_EQ(capture.sink().matching("toolbar.show()").at(0).text,
              "[annotation] toolbar.show() result=ok is_visible=true");
}

// Reused windows go over the monitor a build would choose, placed as a build places them: the
// monitor the page names, without an index the one under the pointer now, with an index past
// the list the primary; over the monitor they cover already, they stay.
TEST_F(ScreenAnnotation, ReopenMovesTheWindowsOverTheMonitorTheIndexNames) {
    // B is the primary. D sits at scale 1.5 with a physical width of 2560, so its toolbar offset
    // is (2560 - 750) / 2 = 905 physical pixels, which is 905 / 1.5 logical. Its vertical offset
    // is 36 / 1.5 = 24 logical pixels.
    platform::fake::set_monitors_for_testing(std::vector<MonitorInfo>{
        {"A", {0, 0}, {1280, 1024}, {0, 0}, {1280, 1024}, 1, false},
        {"B", {1280, 0}, {1920, 1080}, {1280, 0}, {1920, 1080}, 1, true},
        {"C", {3200, 200}, {1024, 768}, {3200, 200}, {1024, 768}, 1, false},
        {"D", {0, 1024}, {2560 / 1.5, 960}, {0, 1024}, {2560 / 1.5, 960}, 1.5, false},
    });
    platform::fake::set_cursor_position_for_testing({10, 10});
    atrium::log::ScopedCapture capture;
    struct Place {
        platform::Point canvas_at;
        platform::Size canvas_size;
        platform::Point toolbar_at;
    };
    // Toolbar x values at scale 1 are the monitor's x plus (width - 500) / 2. For example, C gives
    // 3200 + (1024 - 500) / 2 = 3462, and the toolbar sits 24 below C's top at 200.
    const Place on_a{{0, 0}, {1280, 1024}, {390, 24}}, on_b{{1280, 0}, {1920, 1080}, {1990, 24}},
        on_c{{3200, 200}, {1024, 768}, {3462, 224}},
        on_d{{0, 1024}, {2560 / 1.5, 960}, {905 / 1.5, 1024 + 24}};
    struct Step {
        const char* name;
        std::optional<std::uint64_t> index;
        Place expected;
        bool moved;
    };
    const Step steps[] = {
        {"another monitor", 2, on_c, true},
        {"the same monitor", 2, on_c, false},
        {"no index: under the pointer now", std::nullopt, on_a, true},
        {"an index past the list: the primary", 4, on_b, true},
        {"a monitor of another scale", 3, on_d, true},
        {"back to the first", 0, on_a, true},
    };
    with_app([&](atrium::AppHandle& app) {
        // Prewarm runs with the pointer over B. The pointer then returns to A, so the later step
        // without an index lands on A.
        platform::fake::set_cursor_position_for_testing({1500, 10});
        ASSERT_TRUE(sa::prewarm_annotation_overlay(app, std::nullopt));  // under the cursor: B
        platform::fake::set_cursor_position_for_testing({10, 10});
        auto* built_canvas = canvas();
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            // A step counts as a move only when it adds one "moving canvas/toolbar" record.
            // Repeating index 2 while the windows are already over C adds none.
            const auto moves_before = capture.sink().matching("moving canvas/toolbar").size();
            ASSERT_TRUE(sa::open_annotation_overlay(app, step.index));
            ASSERT_TRUE(sa::close_annotation_overlay(app));
            EXPECT_EQ(canvas(), built_canvas);
            EXPECT_EQ(canvas()->outer_position(), step.expected.canvas_at);
            EXPECT_EQ(canvas()->inner_size(), step.expected.canvas_size);
            EXPECT_EQ(toolbar()->outer_position(), step.expected.toolbar_at);
            EXPECT_EQ(toolbar()->inner_size(), (platform::Size{500, 60}));
            EXPECT_EQ(capture.sink().matching("moving canvas/toolbar").size(),
                      moves_before + (step.moved ? 1 : 0));
        }
    });
    // The first move is the first step's move to index 2, and it logs the target monitor's
    // physical area.
    EXPECT_EQ(capture.sink().matching("moving canvas/toolbar").at(0).text,
              "[annotation] moving canvas/toolbar to monitor 2: pos=(3200, 200) size=1024x768 "
              "scale=1");
}

// When the monitors change, both windows fit the monitor the canvas lay over again, wherever it
// went and whatever its size; when it is gone, they go over the primary.
TEST_F(ScreenAnnotation, WindowsFollowTheirMonitorWhenTheMonitorsChange) {
    // B is the primary and is listed first. C is rebuilt per step by c() with a new position or
    // size.
    const MonitorInfo a{"A", {0, 0}, {1280, 1024}, {0, 0}, {1280, 1024}, 1, false},
        b{"B", {1280, 0}, {1920, 1080}, {1280, 0}, {1920, 1080}, 1, true};
    auto c = [](platform::Point at, platform::Size size) {
        return MonitorInfo{"C", at, size, at, size, 1, false};
    };
    struct Step {
        const char* name;
        std::vector<MonitorInfo> monitors;
        platform::Point canvas_at;
        platform::Size canvas_size;
    };
    // A monitor is still followed when its area no longer overlaps where it was, and when the list
    // order changes. Once C is gone the windows go over the primary, and they stay there when C
    // comes back.
    const Step steps[] = {
        {"another mode", {b, a, c({3200, 200}, {800, 600})}, {3200, 200}, {800, 600}},
        {"moved", {b, a, c({3200, 0}, {800, 600})}, {3200, 0}, {800, 600}},
        {"moved clear of where it was", {b, a, c({0, 1024}, {800, 600})}, {0, 1024}, {800, 600}},
        {"nothing of it changed", {b, c({0, 1024}, {800, 600}), a}, {0, 1024}, {800, 600}},
        {"turned off: the primary", {b, a}, {1280, 0}, {1920, 1080}},
        {"another monitor added", {b, a, c({3200, 200}, {1024, 768})}, {1280, 0}, {1920, 1080}},
    };
    platform::fake::set_monitors_for_testing(
        std::vector<MonitorInfo>{b, a, c({3200, 200}, {1024, 768})});
    with_app([&](atrium::AppHandle& app) {
        // The windows are placed over C at index 2. The canvas is then made visible but not
        // interactive, so the last check can see that monitor changes leave its visibility alone.
        ASSERT_TRUE(sa::open_annotation_overlay(app, 2));
        ASSERT_TRUE(sa::set_annotation_interactive(app, false, true));
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            platform::fake::set_monitors_for_testing(step.monitors);
            canvas()->emit_for_testing(platform::WindowEventKind::MonitorsChanged);
            EXPECT_EQ(canvas()->outer_position(), step.canvas_at);
            EXPECT_EQ(canvas()->inner_size(), step.canvas_size);
            // Every monitor here has scale 1, so this mirrors toolbar_area in logical pixels. An
            // 800-wide canvas puts the toolbar at x + 150.
            const double toolbar_x = step.canvas_size.width > 500
                                         ? step.canvas_at.x + (step.canvas_size.width - 500) / 2
                                         : step.canvas_at.x;
            EXPECT_EQ(toolbar()->outer_position(),
                      (platform::Point{toolbar_x, step.canvas_at.y + 24}));
        }
        EXPECT_TRUE(canvas()->is_visible()) << "the canvas stays as the page left it";
    });
}

TEST_F(ScreenAnnotation, InteractiveAndKeepVisibleSetTheCanvasInputAndVisibility) {
    with_app([](atrium::AppHandle& app) {
        // With no windows the command succeeds and does nothing.
        EXPECT_TRUE(sa::set_annotation_interactive(app, true, true)) << "no windows: nothing to do";
        ASSERT_TRUE(sa::open_annotation_overlay(app, std::nullopt));
        struct Step {
            bool interactive, keep_visible;
            bool takes_input, visible;
        };
        // Interactive decides whether the canvas takes input. The canvas is visible when either
        // flag is set, and it is hidden only for (false, false).
        for (const Step s : {Step{true, false, true, true}, Step{false, true, false, true},
                             Step{false, false, false, false}, Step{true, true, true, true}}) {
            SCOPED_TRACE(::testing::Message() << s.interactive << "," << s.keep_visible);
            ASSERT_TRUE(sa::set_annotation_interactive(app, s.interactive, s.keep_visible));
            EXPECT_EQ(!canvas()->ignores_cursor(), s.takes_input);
            EXPECT_EQ(canvas()->is_visible(), s.visible);
            EXPECT_EQ(sa::is_annotation_canvas_visible(app), s.visible);
            EXPECT_FALSE(canvas()->options().focusable)
                << "an interactive canvas still never takes the focus";
            EXPECT_TRUE(toolbar()->is_visible()) << "the toolbar is left as it was";
        }
    });
}

// Clearing always-on-top first makes it possible to see that the focus handler restores it. The
// handler also adds exactly one raise.
TEST_F(ScreenAnnotation, ToolbarFocusChangesPutItBackOnTop) {
    atrium::log::ScopedCapture capture;
    std::string toolbar_handle;
    with_app([&](atrium::AppHandle& app) {
        ASSERT_TRUE(sa::open_annotation_overlay(app, std::nullopt));
        toolbar_handle = atrium::log::format_handle(toolbar()->native_handle());
        toolbar()->set_always_on_top(false);
        const auto raises = std::ranges::count(toolbar()->requests(), "raise");
        toolbar()->emit_for_testing(platform::WindowEventKind::Focused);
        // Only focus changes are handled, so exactly one "focus changed" record is logged.
        toolbar()->emit_for_testing(platform::WindowEventKind::Moved);  // ignored
        EXPECT_TRUE(toolbar()->options().always_on_top);
        EXPECT_EQ(std::ranges::count(toolbar()->requests(), "raise"), raises + 1);
    });
    EXPECT_EQ(texts(capture.sink().matching("focus changed")),
              std::vector<std::string>{"[annotation] toolbar window focus changed: focused=true"});
    // The last reassert_topmost record belongs to the focus event and names the toolbar's handle.
    EXPECT_EQ(capture.sink().matching("reassert_topmost").back().text,
              "[annotation] reassert_topmost: hwnd=" + toolbar_handle + " set_window_pos=true");
}

}  // namespace
