// On-screen annotation: the transparent canvas and toolbar windows over a monitor.
#pragma once

#include <cstdint>
#include <optional>

#include "atrium/App.h"

namespace app_lib::screen_annotation {

enum class Toolbar { Hidden, Shown };

// Builds the windows "annotation-canvas" and "annotation-toolbar" over the chosen monitor
// (by index; none: the one under the pointer). Any thread.
[[nodiscard]] atrium::Result<void> build_overlay_windows(const atrium::AppHandle& app,
                                                         std::optional<std::uint64_t> monitor_index,
                                                         Toolbar toolbar);

}  // namespace app_lib::screen_annotation
