#include "screen_annotation/ScreenAnnotation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>

#include "atrium/AppCore.h"
#include "atrium/Log.h"

namespace app_lib::screen_annotation {
namespace {

namespace log = atrium::log;

constexpr double kToolbarWidth = 500;
constexpr double kToolbarHeight = 60;
constexpr double kToolbarGap = 24;  // below the monitor's top edge

// How often a build waiting for the main thread looks whether the main loop has ended.
constexpr std::chrono::milliseconds kLoopEndCheck{100};

constexpr const char* kCanvasPage = "/desktop-annotation/canvas";
constexpr const char* kToolbarPage = "/desktop-annotation/toolbar";
constexpr const char* kCanvasTitle = "Tavrix Screen Annotation Canvas";
constexpr const char* kToolbarTitle = "Tavrix Screen Annotation Toolbar";

// The style bits each window is given, in the form of the extended window style word that
// the configure records report: no activation, tool window, topmost.
constexpr std::uint64_t kNoActivate = 0x08000000;
constexpr std::uint64_t kToolWindow = 0x00000080;
constexpr std::uint64_t kTopmost = 0x00000008;

void info(std::string text) {
    log::info(kLogTarget, std::move(text));
}
void warn(std::string text) {
    log::warn(kLogTarget, std::move(text));
}

std::string flag(bool on) {
    return on ? "true" : "false";
}

// A visibility query's answer as the records show it.
std::string shown(const atrium::Result<bool>& visible) {
    return visible ? flag(*visible) : "error: " + visible.error().text;
}

std::uint32_t to_u32_saturating(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= double(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::int32_t to_i32_saturating(double value) {
    if (std::isnan(value)) return 0;
    if (value <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (value >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

std::int32_t clamp_i32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The framework reports monitors in logical pixels; X11 has one scale for the whole desktop.
MonitorArea physical(const platform::MonitorInfo& m) {
    const double s = m.scale_factor;
    return {to_i32_saturating(std::round(m.position.x * s)),
            to_i32_saturating(std::round(m.position.y * s)),
            to_u32_saturating(std::round(m.size.width * s)),
            to_u32_saturating(std::round(m.size.height * s)), s};
}

bool contains(const MonitorArea& m, std::int32_t x, std::int32_t y) {
    return x >= m.x && std::int64_t(x) < std::int64_t(m.x) + m.width && y >= m.y &&
           std::int64_t(y) < std::int64_t(m.y) + m.height;
}

atrium::WindowSettings overlay_settings(const char* label, const char* page, const char* title) {
    atrium::WindowSettings s;
    s.label = label;
    s.url = page;
    s.title = title;
    s.transparent = true;
    s.decorations = false;
    s.shadow = false;
    s.resizable = false;
    s.always_on_top = true;
    s.always_on_bottom = false;
    s.skip_taskbar = true;
    s.focus = false;
    return s;
}

// The window's system handle (its X window id), or none with `missing` as a warn record.
std::optional<std::uint64_t> native_handle_of(atrium::Window& window, const char* missing) {
    auto handle = window.native_handle();
    if (handle && *handle != 0) return *handle;
    warn(missing);
    return std::nullopt;
}

// Keep-above on and the window raised within that layer, without focusing it.
bool put_on_top(atrium::Window& window) {
    const bool above = window.set_always_on_top(true).has_value();
    const bool raised = window.raise().has_value();
    return above && raised;
}

}  // namespace

atrium::Result<MonitorArea> choose_monitor(
    const std::vector<MonitorArea>& monitors, std::optional<MonitorArea> primary,
    std::optional<std::uint64_t> monitor_index,
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor) {
    if (monitor_index) {
        if (*monitor_index < monitors.size()) return monitors[*monitor_index];
    } else if (cursor) {
        for (const auto& m : monitors)
            if (contains(m, cursor->first, cursor->second)) return m;
    }
    if (primary) return *primary;
    if (monitors.empty()) return platform::fail("no monitors available");
    return monitors.front();
}

ToolbarArea toolbar_area(const MonitorArea& m) {
    ToolbarArea t;
    t.width = to_u32_saturating(std::round(kToolbarWidth * m.scale));
    t.height = to_u32_saturating(std::round(kToolbarHeight * m.scale));
    t.x = m.width > t.width ? clamp_i32(std::int64_t(m.x) + (m.width - t.width) / 2) : m.x;
    t.y = clamp_i32(std::int64_t(m.y) + to_i32_saturating(std::round(kToolbarGap * m.scale)));
    return t;
}

namespace {

// The framework places windows in logical pixels: physical ones divided by this.
double logical_scale(const MonitorArea& m) {
    return m.scale > 0 ? m.scale : 1;
}

void place_canvas(atrium::Window& canvas, const MonitorArea& m) {
    const double s = logical_scale(m);
    (void)canvas.set_position({m.x / s, m.y / s});
    (void)canvas.set_size({m.width / s, m.height / s});
}

void place_toolbar(atrium::Window& toolbar, const MonitorArea& m) {
    const double s = logical_scale(m);
    const ToolbarArea t = toolbar_area(m);
    (void)toolbar.set_position({t.x / s, t.y / s});
    (void)toolbar.set_size({t.width / s, t.height / s});
}

// The monitor the canvas covers exactly, in the framework's logical pixels; none when a query
// fails or the canvas lies elsewhere.
bool covers(atrium::Window& canvas, const MonitorArea& m) {
    const double s = logical_scale(m);
    auto at = canvas.outer_position();
    auto size = canvas.inner_size();
    if (!at || !size) return false;
    auto same = [](double a, double b) { return std::abs(a - b) < 0.5; };
    return same(at->x, m.x / s) && same(at->y, m.y / s) && same(size->width, m.width / s) &&
           same(size->height, m.height / s);
}

// Runs fn on the main thread and waits for its answer. Once the application's main loop has
// ended, work posted to it never runs: the wait then ends with "the application is ending"
// instead of holding the application after its end.
atrium::Result<void> on_main_thread(const atrium::AppHandle& app,
                                    std::function<atrium::Result<void>()> fn) {
    if (app.is_main_thread()) return fn();
    struct Pending {
        std::mutex mutex;  // guards answer
        std::condition_variable answered;
        std::optional<atrium::Result<void>> answer;
    };
    auto pending = std::make_shared<Pending>();
    app.run_on_main_thread([pending, fn = std::move(fn)] {
        auto answer = fn();
        std::lock_guard guard(pending->mutex);
        pending->answer = std::move(answer);
        pending->answered.notify_all();
    });
    const auto& core = *app.core();
    std::unique_lock lock(pending->mutex);
    while (!pending->answered.wait_for(lock, kLoopEndCheck,
                                       [&] { return pending->answer.has_value(); })) {
        if (!core.loop_running.load()) return platform::fail("the application is ending");
    }
    return *pending->answer;
}

// The framework's monitors in physical pixels, and the primary one.
struct Monitors {
    std::vector<MonitorArea> areas;
    std::optional<MonitorArea> primary;
};
Monitors physical_monitors(const std::vector<platform::MonitorInfo>& listed) {
    Monitors out;
    for (const auto& m : listed) {
        out.areas.push_back(physical(m));
        if (m.primary && !out.primary) out.primary = out.areas.back();
    }
    return out;
}

// The monitor a build chooses for the index, with the pointer where it is now.
atrium::Result<MonitorArea> choose_listed_monitor(const atrium::AppHandle& app,
                                                  const std::vector<platform::MonitorInfo>& listed,
                                                  std::optional<std::uint64_t> monitor_index) {
    const Monitors monitors = physical_monitors(listed);
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
    if (!monitors.areas.empty() && !monitor_index) {
        const auto at = app.cursor_position();
        const double s = monitors.areas.front().scale;
        cursor = std::pair(to_i32_saturating(std::round(at.x * s)),
                           to_i32_saturating(std::round(at.y * s)));
    }
    return choose_monitor(monitors.areas, monitors.primary, monitor_index, cursor);
}

atrium::Result<void> build_on_main_thread(const atrium::AppHandle& app,
                                          std::optional<std::uint64_t> monitor_index,
                                          Toolbar toolbar_shown) {
    // The monitor.
    const auto listed = app.monitors();
    auto chosen = choose_listed_monitor(app, listed, monitor_index);
    if (!chosen) return tl::unexpected(chosen.error());
    const MonitorArea m = *chosen;
    info(fmt::format("[annotation] selected monitor: pos=({}, {}) size={}x{} scale={}", m.x, m.y,
                     m.width, m.height, m.scale));
    const ToolbarArea t = toolbar_area(m);
    const double s = logical_scale(m);

    // The canvas.
    auto canvas_settings = overlay_settings(kCanvasLabel.data(), kCanvasPage, kCanvasTitle);
    canvas_settings.visible = false;
    canvas_settings.x = m.x / s;
    canvas_settings.y = m.y / s;
    canvas_settings.width = m.width / s;
    canvas_settings.height = m.height / s;
    atrium::AppHandle handle = app;  // window creation asks for a handle of its own
    auto canvas = handle.create_window(canvas_settings);
    if (!canvas) {
        warn("[annotation] failed to create canvas window: " + canvas.error().text);
        return platform::fail("failed to create canvas window: " + canvas.error().text);
    }
    (void)(*canvas)->hide();
    if (log::enabled(log::Level::Info))
        info("[annotation] canvas window built, is_visible=" + shown((*canvas)->is_visible()));
    place_canvas(**canvas, m);

    // The toolbar.
    const bool show_toolbar = toolbar_shown == Toolbar::Shown;
    auto toolbar_settings = overlay_settings(kToolbarLabel.data(), kToolbarPage, kToolbarTitle);
    toolbar_settings.visible = show_toolbar;
    toolbar_settings.x = t.x / s;
    toolbar_settings.y = t.y / s;
    toolbar_settings.width = kToolbarWidth;
    toolbar_settings.height = kToolbarHeight;
    auto toolbar = handle.create_window(toolbar_settings);
    if (!toolbar) {
        warn("[annotation] failed to create toolbar window: " + toolbar.error().text);
        return platform::fail("failed to create toolbar window: " + toolbar.error().text);
    }
    if (!show_toolbar) (void)(*toolbar)->hide();
    if (log::enabled(log::Level::Info))
        info(fmt::format(
            "[annotation] toolbar window built, is_visible={} position=({}, {}) size={}x{}",
            shown((*toolbar)->is_visible()), t.x, t.y, t.width, t.height));
    place_toolbar(**toolbar, m);

    // Finishing. The canvas is raised by whatever the user clicks on it (on X11 the window
    // manager raises a clicked window); the toolbar, owned by it, stays above it all the same.
    (void)(*canvas)->set_ignore_cursor_events(true);
    (void)(*toolbar)->set_owner(*canvas);
    configure_canvas_window(**canvas);
    configure_toolbar_window(**toolbar);
    if (log::enabled(log::Level::Info))
        info(fmt::format(
            "[annotation] build_overlay_windows finished, show_toolbar={} toolbar is_visible={}",
            flag(show_toolbar), shown((*toolbar)->is_visible())));
    std::weak_ptr<atrium::Window> weak = *toolbar;
    (*toolbar)->on_window_event(
        [weak](platform::WindowEvent& e) { on_toolbar_window_event(weak, e); });
    // The monitors as the canvas last saw them: a change is read against them.
    std::weak_ptr<atrium::AppCore> core = app.core();
    auto seen = std::make_shared<std::vector<platform::MonitorInfo>>(listed);
    (*canvas)->on_window_event([core, seen](platform::WindowEvent& e) {
        if (e.kind != platform::WindowEventKind::MonitorsChanged) return;
        if (auto alive = core.lock())
            *seen = follow_monitor_change(atrium::AppHandle(alive), *seen);
    });
    return {};
}

}  // namespace

atrium::Result<void> build_overlay_windows(const atrium::AppHandle& app,
                                           std::optional<std::uint64_t> monitor_index,
                                           Toolbar toolbar) {
    // Built in one piece on the main thread: every request takes effect there in order, and no
    // command finds one window without the other.
    // The posted work holds the application weakly: work that never runs must not keep it.
    std::weak_ptr<atrium::AppCore> core = app.core();
    return on_main_thread(app, [core, monitor_index, toolbar]() -> atrium::Result<void> {
        auto alive = core.lock();
        if (!alive) return platform::fail("the application is ending");
        return build_on_main_thread(atrium::AppHandle(alive), monitor_index, toolbar);
    });
}

namespace {

// Both windows over `m`, the index-th monitor of the list, unless the canvas covers it already.
void place_overlay_windows(atrium::Window& canvas, atrium::Window& toolbar, const MonitorArea& m,
                           std::size_t index) {
    if (covers(canvas, m)) return;
    info(
        fmt::format("[annotation] moving canvas/toolbar to monitor {}: pos=({}, {}) size={}x{} "
                    "scale={}",
                    index, m.x, m.y, m.width, m.height, m.scale));
    place_canvas(canvas, m);
    place_toolbar(toolbar, m);
}

std::size_t index_of(const std::vector<MonitorArea>& areas, const MonitorArea& m) {
    return std::size_t(std::find(areas.begin(), areas.end(), m) - areas.begin());
}

// The area two rectangles share, in physical pixels squared.
std::int64_t shared_area(const MonitorArea& a, const MonitorArea& b) {
    const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
    const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
    const std::int64_t right = std::min(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width);
    const std::int64_t bottom =
        std::min(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height);
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

}  // namespace

void move_overlay_windows(const atrium::AppHandle& app, atrium::Window& canvas,
                          atrium::Window& toolbar, std::optional<std::uint64_t> monitor_index) {
    const auto listed = app.monitors();
    auto chosen = choose_listed_monitor(app, listed, monitor_index);
    if (!chosen) return;
    place_overlay_windows(canvas, toolbar, *chosen,
                          index_of(physical_monitors(listed).areas, *chosen));
}

std::vector<platform::MonitorInfo> follow_monitor_change(
    const atrium::AppHandle& app, const std::vector<platform::MonitorInfo>& before) {
    auto now = app.monitors();
    auto canvas = app.get_webview_window(kCanvasLabel);
    auto toolbar = app.get_webview_window(kToolbarLabel);
    if (!canvas || !toolbar) return now;
    // The monitor the canvas lay over: the one of the list before the change that shares the
    // most of it.
    const double s = before.empty() ? 1 : logical_scale(physical(before.front()));
    auto at = canvas->outer_position();
    auto size = canvas->inner_size();
    std::optional<std::string> was_on;
    if (at && size) {
        const MonitorArea lay{to_i32_saturating(std::round(at->x * s)),
                              to_i32_saturating(std::round(at->y * s)),
                              to_u32_saturating(std::round(size->width * s)),
                              to_u32_saturating(std::round(size->height * s)), s};
        std::int64_t most = 0;
        for (const auto& m : before)
            if (const auto shared = shared_area(lay, physical(m)); shared > most) {
                most = shared;
                was_on = m.name;
            }
    }
    const Monitors monitors = physical_monitors(now);
    std::optional<MonitorArea> target = monitors.primary;
    for (std::size_t i = 0; i < now.size(); ++i)
        if (was_on && now[i].name == *was_on) target = monitors.areas[i];
    if (!target && !monitors.areas.empty()) target = monitors.areas.front();
    if (!target) return now;
    info(fmt::format("[annotation] the monitors changed: {} monitor(s), canvas was on {}",
                     now.size(), was_on.value_or("none")));
    place_overlay_windows(*canvas, *toolbar, *target, index_of(monitors.areas, *target));
    return now;
}

void configure_canvas_window(atrium::Window& canvas) {
    auto handle = native_handle_of(
        canvas, "[annotation] configure_canvas_window: failed to obtain HWND for canvas window");
    if (!handle) return;
    // The canvas has no owner window: the framework builds it without a transient parent.
    (void)canvas.set_skip_taskbar(true);
    (void)canvas.set_accept_focus(false);
    const std::uint64_t ex = kNoActivate | kToolWindow | kTopmost;
    const bool on_top = put_on_top(canvas);
    const bool excluded = canvas.set_content_protected(true).has_value();
    info(fmt::format(
        "[annotation] configure_canvas_window: hwnd={} ex_style={} set_window_pos={} "
        "set_display_affinity={}",
        log::format_handle(*handle), log::format_handle(ex), flag(on_top), flag(excluded)));
}

void configure_toolbar_window(atrium::Window& toolbar) {
    auto handle = native_handle_of(
        toolbar, "[annotation] configure_toolbar_window: failed to obtain HWND for toolbar window");
    if (!handle) return;
    (void)toolbar.set_skip_taskbar(true);
    const std::uint64_t ex = kToolWindow | kTopmost;
    const bool on_top = put_on_top(toolbar);
    const bool excluded = toolbar.set_content_protected(true).has_value();
    const bool visible = toolbar.is_visible().value_or(false);
    info(
        fmt::format("[annotation] configure_toolbar_window: hwnd={} ex_style={} set_window_pos={} "
                    "set_display_affinity={} is_visible={}",
                    log::format_handle(*handle), log::format_handle(ex), flag(on_top),
                    flag(excluded), flag(visible)));
}

void reassert_topmost(atrium::Window& window) {
    auto handle = native_handle_of(window, "[annotation] reassert_topmost: failed to obtain HWND");
    if (!handle) return;
    const bool on_top = put_on_top(window);
    info(fmt::format("[annotation] reassert_topmost: hwnd={} set_window_pos={}",
                     log::format_handle(*handle), flag(on_top)));
}

void on_toolbar_window_event(const std::weak_ptr<atrium::Window>& toolbar,
                             const platform::WindowEvent& event) {
    if (event.kind != platform::WindowEventKind::Focused &&
        event.kind != platform::WindowEventKind::Unfocused)
        return;
    info(fmt::format("[annotation] toolbar window focus changed: focused={}",
                     flag(event.kind == platform::WindowEventKind::Focused)));
    if (auto window = toolbar.lock()) reassert_topmost(*window);
}

}  // namespace app_lib::screen_annotation
