// The managed state of remote control: its rate limits, its input back end, what the remote
// participant holds pressed, and whether the host allows control. Placed once by the setup
// hook; shared by the remote-control commands on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/Locked.h"
#include "remote_control/InputInjector.h"

namespace app_lib::remote_control {

inline constexpr std::uint32_t kMoveEventsPerSecond = 200;
inline constexpr std::uint32_t kPressEventsPerSecond = 100;

// Events counted in a one-second window.
struct RateWindow {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
};

struct RateLimiter {
    explicit RateLimiter(std::uint32_t limit_per_second)
        : limit(limit_per_second), window(RateWindow{std::chrono::steady_clock::now(), 0}) {}

    const std::uint32_t limit;
    platform::Locked<RateWindow> window;
};

// What the remote participant holds down, and where the pointer was sent last.
struct PressedInput {
    std::set<std::string> buttons;
    std::set<std::string> keys;
    std::int32_t last_x = 0, last_y = 0;
};

struct RemoteControlState {
    // Cannot fail; without an injector the input commands answer their own error.
    explicit RemoteControlState(std::unique_ptr<InputInjector> injector_)
        : injector(std::move(injector_)) {}

    RateLimiter move_limiter{kMoveEventsPerSecond};    // pointer moves and scrolls
    RateLimiter press_limiter{kPressEventsPerSecond};  // button and key presses
    const std::unique_ptr<InputInjector> injector;     // null: no input back end
    platform::Locked<PressedInput> pressed;
    std::atomic<bool> enabled{false};
};

}  // namespace app_lib::remote_control
