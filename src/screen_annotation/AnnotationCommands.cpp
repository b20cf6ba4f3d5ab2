/*
 * Implements the screen-annotation commands with the build, move and configure helpers of
 * ScreenAnnotation, finding the canvas and toolbar windows by label on every call. Prewarm and
 * open build both windows when there are none. Open reuses an existing pair by moving it and
 * showing only the toolbar, and destroys a lone window before rebuilding both. Close and
 * set-interactive only hide, show or reconfigure the windows that exist. Every command writes info
 * records under the annotation log target.
 */
#include "screen_annotation/AnnotationCommands.h"

#include <fmt/format.h>

#include "atrium/Log.h"
#include "screen_annotation/ScreenAnnotation.h"

namespace app_lib::screen_annotation {
namespace {

namespace log = atrium::log;

void info(std::string text) {
    log::info(kLogTarget, std::move(text));
}

// An index of 3 is shown as "Some(3)"; an absent index is shown as "None".
std::string shown(const std::optional<std::uint64_t>& index) {
    return index ? fmt::format("Some({})", *index) : "None";
}

std::string shown(const Result<void>& r) {
    return r ? "ok" : "error: " + r.error().text;
}
std::string shown(const Result<bool>& r) {
    return r ? (*r ? "true" : "false") : "error: " + r.error().text;
}

std::shared_ptr<atrium::Window> canvas_of(const atrium::AppHandle& app) {
    return app.get_webview_window(kCanvasLabel);
}
std::shared_ptr<atrium::Window> toolbar_of(const atrium::AppHandle& app) {
    return app.get_webview_window(kToolbarLabel);
}

// A window that does not exist counts as not visible rather than as an error; only a failed query
// fails, and its text names which window was asked.
Result<bool> visibility(const std::shared_ptr<atrium::Window>& window, const char* what) {
    if (!window) return false;
    auto visible = window->is_visible();
    if (!visible)
        return platform::fail(
            fmt::format("failed to query {} visibility: {}", what, visible.error().text));
    return *visible;
}

}  // namespace

Result<void> prewarm_annotation_overlay(const atrium::AppHandle& app,
                                        std::optional<std::uint64_t> monitor_index) {
    info("[annotation] prewarm_annotation_overlay called, monitor_index=" + shown(monitor_index));
    // Either window alone is enough to skip, so a prewarm never repairs a lone window; open is the
    // path that rebuilds it.
    if (canvas_of(app) || toolbar_of(app)) {
        info("[annotation] prewarm_annotation_overlay: windows already exist, skipping");
        return {};
    }
    return build_overlay_windows(app, monitor_index, Toolbar::Hidden);
}

Result<void> open_annotation_overlay(const atrium::AppHandle& app,
                                     std::optional<std::uint64_t> monitor_index) {
    info("[annotation] open_annotation_overlay called, monitor_index=" + shown(monitor_index));
    auto canvas = canvas_of(app);
    auto toolbar = toolbar_of(app);
    if (canvas && toolbar) {
        info("[annotation] reusing existing canvas/toolbar windows (re-open path)");
        (void)canvas->set_ignore_cursor_events(true);
        (void)canvas->hide();
        // Opened where a build would open them (without an index, under the pointer now),
        // whichever monitor the windows were built over.
        move_overlay_windows(app, *canvas, *toolbar, monitor_index);
        // The show result is only logged, so open still answers success if showing the toolbar
        // fails.
        auto r = toolbar->show();
        // The extra visibility query runs only when info records are enabled.
        if (log::enabled(log::Level::Info))
            info(fmt::format("[annotation] toolbar.show() result={} is_visible={}", shown(r),
                             shown(toolbar->is_visible())));
        // Reapplies skip-taskbar, topmost and content protection on each reopen.
        configure_toolbar_window(*toolbar);
        return {};
    }
    // One window alone is what a failed build leaves (or what a build on another thread shows
    // between its two windows): it goes, and both are built afresh, so that an open always
    // has a way to succeed.
    if (auto lone = canvas ? canvas : toolbar) {
        info(fmt::format("[annotation] only the {} window exists, rebuilding both", lone->label()));
        (void)lone->destroy();
    }
    info("[annotation] no existing windows found, building canvas + toolbar from scratch");
    return build_overlay_windows(app, monitor_index, Toolbar::Shown);
}

Result<void> close_annotation_overlay(const atrium::AppHandle& app) {
    info("[annotation] close_annotation_overlay called");
    if (auto canvas = canvas_of(app)) {
        (void)canvas->set_ignore_cursor_events(true);
        (void)canvas->hide();
    }
    if (auto toolbar = toolbar_of(app)) (void)toolbar->hide();
    (void)app.emit(kClosedEvent, nullptr);
    return {};
}

Result<void> set_annotation_interactive(const atrium::AppHandle& app, bool interactive,
                                        bool keep_visible) {
    info(fmt::format(
        "[annotation] set_annotation_interactive called, interactive={} keep_visible={}",
        interactive, keep_visible));
    auto canvas = canvas_of(app);
    auto toolbar = toolbar_of(app);
    if (canvas) {
        // This is the only failure the command answers, and it returns before the toolbar or the
        // canvas's visibility is touched.
        if (auto r = canvas->set_ignore_cursor_events(!interactive); !r)
            return platform::fail("failed to set ignore cursor events: " + r.error().text);
        if (toolbar) configure_toolbar_window(*toolbar);
        // With interactive false and keep_visible true, the canvas stays shown but lets the
        // pointer through to what lies beneath.
        if (interactive || keep_visible) {
            (void)canvas->show();
            configure_canvas_window(*canvas);
        } else {
            (void)canvas->hide();
        }
    }
    // The toolbar is put back on top on every call, whether or not a canvas exists.
    if (toolbar) {
        (void)toolbar->set_always_on_top(true);
        reassert_topmost(*toolbar);
    }
    return {};
}

Result<bool> is_annotation_canvas_visible(const atrium::AppHandle& app) {
    return visibility(canvas_of(app), "canvas");
}

Result<bool> is_annotation_toolbar_visible(const atrium::AppHandle& app) {
    return visibility(toolbar_of(app), "toolbar");
}

}  // namespace app_lib::screen_annotation
