/*
 * A main loop with no window system. Tasks posted from any thread queue up under a mutex and run
 * one at a time on whichever thread calls run, which returns once quit is set and the queue is
 * empty.
 */
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/MainLoop.h"

namespace platform {
namespace {

class HeadlessMainLoop final : public MainLoop {
  public:
    void run() override {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                // Queued tasks come before quit, so everything posted before quit still runs;
                // quit_ is then cleared so run can be entered again.
                cv_.wait(lock, [&] { return !queue_.empty() || quit_; });
                if (queue_.empty()) {
                    quit_ = false;
                    return;
                }
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // The task runs outside the lock so that it can post or quit without deadlocking.
            fn();
        }
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        quit_ = true;
        cv_.notify_all();
    }

    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        cv_.notify_all();
    }

    bool is_loop_thread() const override { return std::this_thread::get_id() == owner_; }

  private:
    const std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;  // guards queue_ and quit_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
};

}  // namespace

std::unique_ptr<MainLoop> make_headless_main_loop() {
    return std::make_unique<HeadlessMainLoop>();
}

}  // namespace platform
