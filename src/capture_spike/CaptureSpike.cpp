#include "capture_spike/CaptureSpike.h"

#include "lib/NotAvailable.h"

namespace app_lib::capture_spike {

platform::Result<std::vector<std::string>> capture_spike_grab_frames(std::optional<std::string>,
                                                                     std::string, std::uint32_t) {
    return platform::fail(not_available_text("capture_spike_grab_frames"));
}

}  // namespace app_lib::capture_spike
