// The frame-grab test command's operation. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace app_lib::capture_spike {

// Saves `count` frames of the first window whose title contains `window_title_contains` (or of
// the monitor at (0, 0)) as PNG files in `output_dir`; answers their paths. Not in this build:
// answers the not-available text.
[[nodiscard]] platform::Result<std::vector<std::string>> capture_spike_grab_frames(
    std::optional<std::string> window_title_contains, std::string output_dir, std::uint32_t count);

}  // namespace app_lib::capture_spike
