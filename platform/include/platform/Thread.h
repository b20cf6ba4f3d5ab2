// Threads that need what std::thread cannot give: a name, a chosen stack size, a start that
// reports failure instead of throwing; and the one join with a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/Result.h"

namespace platform {

class NativeThread {
  public:
    // Starts fn on a new thread named `name` (at most 15 bytes are kept) with a stack of
    // `stack_size` bytes. Fails with the system's description when the thread cannot start.
    [[nodiscard]] static Result<std::unique_ptr<NativeThread>> spawn(std::string name,
                                                                     std::size_t stack_size,
                                                                     std::function<void()> fn);
    // Starts fn on a new thread with the system's default stack size and no name of its own,
    // detached: nothing joins it, and fn must own everything it touches. Fails with the
    // system's description when the thread cannot start.
    [[nodiscard]] static Result<void> spawn_detached(std::function<void()> fn);

    ~NativeThread();  // joins when still joinable

    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // Blocks until the thread has ended. A no-op once joined or detached.
    void join();
    // Lets the thread end on its own; nothing can join it afterwards.
    void detach();

  private:
    struct Impl;
    explicit NativeThread(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// How a join with a time limit ended.
enum class TimedJoin {
    Ended,     // the worker has ended (abnormally or not)
    TimedOut,  // the worker still runs; it is left to end by itself
};

// Joins `worker` with a time limit. A detached helper thread (join_helper_thread) joins the
// worker and reports; the caller waits up to `limit` for that report. After a time-out the
// helper stays blocked in its join until the worker ends. Fails, with the worker detached,
// when the helper cannot be started. Any thread; blocks up to `limit`.
[[nodiscard]] Result<TimedJoin> join_with_time_limit(std::unique_ptr<NativeThread> worker,
                                                     std::chrono::nanoseconds limit);

}  // namespace platform
