#include "video_overlay_spike/VideoOverlaySpike.h"

#include "lib/NotAvailable.h"

namespace app_lib::video_overlay_spike {

platform::Result<void> start_overlay_spike() {
    return platform::fail(not_available_text("start_overlay_spike"));
}
void stop_overlay_spike() {}
platform::Result<void> update_overlay_rect(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    return platform::fail(not_available_text("update_overlay_rect"));
}

}  // namespace app_lib::video_overlay_spike
