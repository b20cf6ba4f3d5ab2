// Placeholder until remote control lands: the parts of its managed state that the command
// bridge touches (the enabled flag, the pointer-move limiter, the input backend).
#pragma once

#include <atomic>
#include <memory>

#include "platform/Result.h"

namespace app_lib::remote_control {

// The remote-control input backend.
class InputInjector {
  public:
    virtual ~InputInjector() = default;
    // Scrolls by whole wheel steps of delta y, then delta x; deltas below 1 inject nothing.
    [[nodiscard]] virtual platform::Result<void> scroll(double delta_x, double delta_y) = 0;
};

// An events-per-second window.
struct RateLimiter {};

struct RemoteControlState {
    RateLimiter move_limiter;   // pointer moves and scrolls
    RateLimiter press_limiter;  // key and button presses
    std::unique_ptr<InputInjector> injector;
    std::atomic<bool> enabled{false};
};

}  // namespace app_lib::remote_control
