// The one seam for time: reading the monotonic clock and sleeping. Code with fixed waits takes a
// Clock so that tests can cross those waits with a fake one (platform/fake/FakeClock.h).
#pragma once

#include <chrono>

namespace platform {

class Clock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
    // Blocks the calling thread for `d` (a fake clock advances instead).
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The process's monotonic clock. Any thread.
Clock& steady_clock();

}  // namespace platform
