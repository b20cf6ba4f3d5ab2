// The JSON forms of the platform's geometry in command answers.
#pragma once

#include "atrium/Config.h"

namespace atrium::core {

inline Json point_json(platform::Point p) {
    return Json{{"x", p.x}, {"y", p.y}};
}
inline Json size_json(platform::Size s) {
    return Json{{"width", s.width}, {"height", s.height}};
}

// {"name", "position", "size", "workArea": {"position", "size"}, "scaleFactor"}
inline Json monitor_json(const platform::MonitorInfo& m) {
    return Json{{"name", m.name},
                {"position", point_json(m.position)},
                {"size", size_json(m.size)},
                {"workArea",
                 Json{{"position", point_json(m.work_position)}, {"size", size_json(m.work_size)}}},
                {"scaleFactor", m.scale_factor}};
}

}  // namespace atrium::core
