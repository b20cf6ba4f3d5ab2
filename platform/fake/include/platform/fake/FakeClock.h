// A clock for tests: time stands still until a sleep or advance() moves it. Any thread.
#pragma once

#include <mutex>

#include "platform/Clock.h"

namespace platform::fake {

class FakeClock final : public Clock {
  public:
    TimePoint now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }
    // Moves the time on by `d` at once.
    void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard guard(mutex_);
        now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    }

  private:
    mutable std::mutex mutex_;  // guards now_
    TimePoint now_{std::chrono::hours(1)};
};

}  // namespace platform::fake
