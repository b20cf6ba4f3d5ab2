/*
 * Provides one process-wide clock over std::chrono::steady_clock, built once on first use; its
 * sleeps block the calling thread.
 */
#include "platform/Clock.h"

#include <thread>

namespace platform {
namespace {

class SteadyClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace platform
