// The window-state file: its text read into the saved windows, and a saved window fitted to the
// present monitors before any of its numbers becomes a pixel count. Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/Config.h"
#include "platform/WebView.h"

namespace atrium::plugins {

struct SavedWindow {
    double width = 0, height = 0;
    std::optional<double> x, y;
    bool maximized = false, fullscreen = false, visible = true, decorated = true;
};

// The largest side a window takes when there is no monitor to measure against.
inline constexpr double kMaxWindowSide = 16384;

[[nodiscard]] Json to_json(const SavedWindow& window);

// The saved windows by label; none when the text is damaged (not JSON, nested deeper than JSON from
// outside may be, or a window without a positive size or with a flag that is not true or false).
[[nodiscard]] std::optional<std::map<std::string, SavedWindow>> parse_window_states(
    std::string_view text);

// The window with its size within 1 and the span of all `monitors` (kMaxWindowSide without any),
// and its position kept only when the window then overlaps a monitor: then moved and shrunk as
// little as it takes to lie wholly on the monitor it overlaps most (within its work area), so that
// a window saved at another scale or on another layout comes back on a monitor. Every number that
// remains lies within the monitors' reach.
[[nodiscard]] SavedWindow fit_to_monitors(SavedWindow window,
                                          const std::vector<platform::MonitorInfo>& monitors);

}  // namespace atrium::plugins
