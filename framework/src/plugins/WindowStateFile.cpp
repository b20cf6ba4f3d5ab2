#include "plugins/WindowStateFile.h"

#include <algorithm>
#include <cmath>

#include "atrium/JsonRead.h"

namespace atrium::plugins {
namespace {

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

bool on_some_monitor(const SavedWindow& w, const std::vector<platform::MonitorInfo>& monitors) {
    for (const auto& m : monitors) {
        const double left = std::max(*w.x, m.position.x), top = std::max(*w.y, m.position.y);
        const double right = std::min(*w.x + w.width, m.position.x + m.size.width);
        const double bottom = std::min(*w.y + w.height, m.position.y + m.size.height);
        if (right > left && bottom > top) return true;
    }
    return false;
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
        if (!w) return std::nullopt;
        saved.emplace(label, *w);
    }
    return saved;
}

SavedWindow fit_to_monitors(SavedWindow w, const std::vector<platform::MonitorInfo>& monitors) {
    double max_width = kMaxWindowSide, max_height = kMaxWindowSide;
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
    const bool placed =
        w.x && w.y && std::isfinite(*w.x) && std::isfinite(*w.y) && on_some_monitor(w, monitors);
    if (!placed) w.x = w.y = std::nullopt;
    return w;
}

}  // namespace atrium::plugins
