// On-screen annotation: the transparent canvas and toolbar windows over one monitor. The
// canvas covers the monitor and carries the drawing; the toolbar is a 500 x 60 strip near the
// monitor's top edge. Both stay above other windows, are left out of the client's own screen
// captures and never appear in the taskbar; the canvas never takes the keyboard focus.
//
// Nothing here keeps state: once built, the windows are found again by their labels.
//
// Threads: build_overlay_windows runs on the main thread (the commands) or on the start-up
// prewarm thread; its window requests then wait for the main thread. The configure operations
// and reassert_topmost may run on any thread; window events arrive on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "atrium/App.h"

namespace app_lib::screen_annotation {

inline constexpr std::string_view kLogTarget = "app_lib::screen_annotation";
inline constexpr std::string_view kCanvasLabel = "annotation-canvas";
inline constexpr std::string_view kToolbarLabel = "annotation-toolbar";

enum class Toolbar { Hidden, Shown };

// A monitor in physical desktop pixels.
struct MonitorArea {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    double scale = 1;
    friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};

// The toolbar's rectangle in physical pixels.
struct ToolbarArea {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const ToolbarArea&, const ToolbarArea&) = default;
};

// The monitor to annotate: the index-th of `monitors` when the index is in range; without an
// index, the first that holds the cursor (none when the cursor is unknown); else the primary;
// else the first. Fails with "no monitors available" when the list is empty.
[[nodiscard]] atrium::Result<MonitorArea> choose_monitor(
    const std::vector<MonitorArea>& monitors, std::optional<MonitorArea> primary,
    std::optional<std::uint64_t> monitor_index,
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor);

// 500 x 60 logical pixels centred horizontally, 24 below the monitor's top edge.
[[nodiscard]] ToolbarArea toolbar_area(const MonitorArea& monitor);

// Builds the windows "annotation-canvas" (hidden, letting the pointer through) and
// "annotation-toolbar" (shown or hidden, owned by the canvas: always above it) over the chosen
// monitor. Fails when a window with
// either label exists, and with "the application is ending" when the main loop ends before it
// came to the build. Any thread; elsewhere than on the main thread it posts the
// build there and waits for it.
[[nodiscard]] atrium::Result<void> build_overlay_windows(const atrium::AppHandle& app,
                                                         std::optional<std::uint64_t> monitor_index,
                                                         Toolbar toolbar);

// Puts both windows, as a build places them, over the monitor a build chooses for the index
// (without one, the monitor under the pointer now; past the list, the primary), when the canvas
// does not cover it already. Main thread.
void move_overlay_windows(const atrium::AppHandle& app, atrium::Window& canvas,
                          atrium::Window& toolbar, std::optional<std::uint64_t> monitor_index);

// After the desktop's monitors changed (`before` is the list as it was): puts both windows over
// the monitor the canvas lay over, fitted to its new place and size, or over the primary when
// that monitor is gone. Answers the list as it is now. The canvas's listener of
// MonitorsChanged calls it. Main thread.
[[nodiscard]] std::vector<platform::MonitorInfo> follow_monitor_change(
    const atrium::AppHandle& app, const std::vector<platform::MonitorInfo>& before);

// Give the windows their styles: above other windows, no taskbar entry, left out of the
// client's captures; the canvas also never takes the focus. Failures only reach the log.
void configure_canvas_window(atrium::Window& canvas);
void configure_toolbar_window(atrium::Window& toolbar);
// Puts the window back on top of the windows kept above, without focusing it.
void reassert_topmost(atrium::Window& window);
// The toolbar's window-event listener: puts it back on top when its focus changes. Main thread.
void on_toolbar_window_event(const std::weak_ptr<atrium::Window>& toolbar,
                             const platform::WindowEvent& event);

}  // namespace app_lib::screen_annotation
