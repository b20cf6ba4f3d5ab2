// The test overlay window's operations. Main thread.
#pragma once

#include <cstdint>

#include "platform/Result.h"

namespace app_lib::video_overlay_spike {

// Not in this build: answers the not-available text.
[[nodiscard]] platform::Result<void> start_overlay_spike();
// Cannot fail; nothing runs in this build.
void stop_overlay_spike();
// Not in this build: answers the not-available text.
[[nodiscard]] platform::Result<void> update_overlay_rect(std::int32_t x, std::int32_t y,
                                                         std::int32_t width, std::int32_t height);

}  // namespace app_lib::video_overlay_spike
