// Placeholder until native screen sharing lands: a running share and its stop.
#pragma once

#include "platform/Result.h"

namespace app_lib::native_screen_share {

class ShareSession {
  public:
    // Acknowledges one frame to the share's frame sender. Any thread.
    void ack() const {}
};

// Stops the share's capture and its frame sender. Main thread.
[[nodiscard]] platform::Result<void> stop_share_capture(ShareSession session);

}  // namespace app_lib::native_screen_share
