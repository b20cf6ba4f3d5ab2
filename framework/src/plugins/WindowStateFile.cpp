/*
 * Turns the window-state file's JSON into SavedWindow records and back, and fits a saved record to
 * the present monitors. parse_window_states runs from_json over every entry and rejects the whole
 * text if any one is bad. fit_to_monitors first caps the size at the span of all monitors. It then
 * uses monitor_of, which ranks monitors by shared_area, to pick one, and fit_within to move the
 * window onto it; with no monitor overlapped it drops the position. Every function here works on
 * its arguments only and keeps no state.
 */
#include "plugins/WindowStateFile.h"

#include <algorithm>
#include <cmath>

#include "atrium/JsonRead.h"

namespace atrium::plugins {
namespace {

// A record needs a numeric width and height above zero. A missing flag takes its default
// (maximized and fullscreen false, visible and decorated true), but a flag of any other JSON type
// rejects the record. A missing or non-numeric x or y only leaves that coordinate empty.
std::optional<SavedWindow> from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto number = [&](const char* key) -> std::optional<double> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    auto flag = [&](const char* key, bool fallback) -> std::optional<bool> {
        auto it = j.find(key);
        if (it == j.end()) return fallback;
        if (!it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    SavedWindow w;
    auto width = number("width"), height = number("height");
    auto maximized = flag("maximized", false), fullscreen = flag("fullscreen", false);
    auto visible = flag("visible", true), decorated = flag("decorated", true);
    if (!width || !height || *width <= 0 || *height <= 0 || !maximized || !fullscreen || !visible ||
        !decorated)
        return std::nullopt;
    w.width = *width;
    w.height = *height;
    w.x = number("x");
    w.y = number("y");
    w.maximized = *maximized;
    w.fullscreen = *fullscreen;
    w.visible = *visible;
    w.decorated = *decorated;
    return w;
}

// The area `w` shares with `m`, 0 when none.
double shared_area(const SavedWindow& w, const platform::MonitorInfo& m) {
    // Needs both w.x and w.y set. For an 800x600 window at (100, 0) on a 1920x1080 monitor at the
    // origin, the overlap runs from 100 to 900 and from 0 to 600, giving 480000.
    const double left = std::max(*w.x, m.position.x), top = std::max(*w.y, m.position.y);
    const double right = std::min(*w.x + w.width, m.position.x + m.size.width);
    const double bottom = std::min(*w.y + w.height, m.position.y + m.size.height);
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

// The monitor `w` overlaps most; none when it overlaps none.
const platform::MonitorInfo* monitor_of(const SavedWindow& w,
                                        const std::vector<platform::MonitorInfo>& monitors) {
    const platform::MonitorInfo* best = nullptr;
    double most = 0;
    // A monitor must share strictly more area than the best so far, so on a tie the earlier
    // monitor wins, and a window that touches none gives null.
    for (const auto& m : monitors)
        if (const double shared = shared_area(w, m); shared > most) {
            most = shared;
            best = &m;
        }
    return best;
}

// `w` moved and shrunk as little as it takes to lie wholly within the monitor's work area (its
// whole area when it reports none).
void fit_within(SavedWindow& w, const platform::MonitorInfo& m) {
    const bool work = m.work_size.width >= 1 && m.work_size.height >= 1;
    const platform::Point at = work ? m.work_position : m.position;
    const platform::Size size = work ? m.work_size : m.size;
    // The size is capped first so that the clamp bounds below run from the area's start to its end
    // minus the size. A 2000x900 window at x 500 in a 1920-wide work area starting at 0 becomes
    // 1920 wide at x 0.
    w.width = std::fmax(1.0, std::fmin(w.width, size.width));
    w.height = std::fmax(1.0, std::fmin(w.height, size.height));
    w.x = std::clamp(*w.x, at.x, at.x + size.width - w.width);
    w.y = std::clamp(*w.y, at.y, at.y + size.height - w.height);
}

}  // namespace

Json to_json(const SavedWindow& w) {
    Json j{{"width", w.width},           {"height", w.height},   {"maximized", w.maximized},
           {"fullscreen", w.fullscreen}, {"visible", w.visible}, {"decorated", w.decorated}};
    if (w.x && w.y) {
        j["x"] = *w.x;
        j["y"] = *w.y;
    }
    return j;
}

std::optional<std::map<std::string, SavedWindow>> parse_window_states(std::string_view text) {
    auto json = json_read::parse(text);
    if (!json || !json->is_object()) return std::nullopt;
    std::map<std::string, SavedWindow> saved;
    for (const auto& [label, value] : json->items()) {
        auto w = from_json(value);
        // One bad entry makes the whole text count as damaged, rather than dropping just that
        // window.
        if (!w) return std::nullopt;
        saved.emplace(label, *w);
    }
    return saved;
}

SavedWindow fit_to_monitors(SavedWindow w, const std::vector<platform::MonitorInfo>& monitors) {
    double max_width = kMaxWindowSide, max_height = kMaxWindowSide;
    // The span is the bounding box of all monitors, gaps included: monitors at (0, 0) 1920x1080
    // and (1920, 0) 1280x1024 give 3200x1080.
    if (!monitors.empty()) {
        double left = monitors[0].position.x, top = monitors[0].position.y;
        double right = left + monitors[0].size.width, bottom = top + monitors[0].size.height;
        for (const auto& m : monitors) {
            left = std::min(left, m.position.x);
            top = std::min(top, m.position.y);
            right = std::max(right, m.position.x + m.size.width);
            bottom = std::max(bottom, m.position.y + m.size.height);
        }
        max_width = std::max(1.0, right - left);
        max_height = std::max(1.0, bottom - top);
    }
    // fmin/fmax also take a NaN to the bound.
    w.width = std::fmax(1.0, std::fmin(w.width, max_width));
    w.height = std::fmax(1.0, std::fmin(w.height, max_height));
    // A position that is missing, infinite or NaN, or that overlaps no monitor, is dropped, so the
    // window takes its default placement.
    const platform::MonitorInfo* on = w.x && w.y && std::isfinite(*w.x) && std::isfinite(*w.y)
                                          ? monitor_of(w, monitors)
                                          : nullptr;
    if (on)
        fit_within(w, *on);
    else
        w.x = w.y = std::nullopt;
    return w;
}

}  // namespace atrium::plugins
