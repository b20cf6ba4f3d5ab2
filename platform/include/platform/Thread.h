// Threads that need what std::thread cannot give: a name and a chosen stack size.
#pragma once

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

    // Blocks until the thread has ended.
    void join();

private:
    struct Impl;
    explicit NativeThread(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
