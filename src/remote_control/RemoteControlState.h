// The managed state of remote control: its rate limits, its input back end, what the remote
// participant holds pressed, and whether the host allows control. Placed once by the setup
// hook; used by the remote-control commands on the main thread, and safe for any thread:
// `enabled` is atomic, each limiter and `pressed` has a lock of its own, and no work holds two
// of them or holds one while the injector runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/Clock.h"
#include "remote_control/InputInjector.h"
#include "remote_control/PoisonLocked.h"

namespace app_lib::remote_control {

inline constexpr std::uint32_t kMoveEventsPerSecond = 200;
inline constexpr std::uint32_t kPressEventsPerSecond = 100;
// The length of one rate window.
inline constexpr auto kRateWindow = std::chrono::seconds(1);

// Events admitted since the window began.
struct RateWindow {
    platform::Clock::TimePoint start;
    std::uint32_t count = 0;
};

struct RateLimiter {
    RateLimiter(std::uint32_t limit_per_window, platform::Clock::TimePoint start)
        : limit(limit_per_window), window("rate limiter mutex poisoned", RateWindow{start, 0}) {}

    const std::uint32_t limit;
    PoisonLocked<RateWindow> window;
};

// What the remote participant holds down, and where the pointer was sent last.
struct PressedInputs {
    std::unordered_set<std::string> keys;     // DOM codes pressed through the key path
    std::unordered_set<std::string> buttons;  // button names as the page sent them
    std::int32_t last_x = 0, last_y = 0;
};

struct RemoteControlState {
    // Cannot fail; without an injector the input commands answer their own error. The clock
    // times the rate windows.
    explicit RemoteControlState(std::unique_ptr<InputInjector> injector_,
                                platform::Clock& clock_ = platform::steady_clock())
        : clock(clock_),
          move_limiter(kMoveEventsPerSecond, clock_.now()),
          press_limiter(kPressEventsPerSecond, clock_.now()),
          injector(std::move(injector_)) {}

    platform::Clock& clock;
    RateLimiter move_limiter;                       // pointer moves and wheel events
    RateLimiter press_limiter;                      // button and key presses
    const std::unique_ptr<InputInjector> injector;  // null: no input back end
    PoisonLocked<PressedInputs> pressed{"pressed mutex poisoned"};
    std::atomic<bool> enabled{false};  // written only by switching control on or off
};

}  // namespace app_lib::remote_control
