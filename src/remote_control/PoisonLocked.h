// PoisonLocked<T>: a value behind its own lock that remembers an abnormal end. When the work
// done under the lock ends by an exception, the lock is given back marked poisoned, and every
// later attempt to take it fails with the text the holder was made with.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Result.h"

namespace app_lib::remote_control {

template <typename T>
class PoisonLocked {
  public:
    explicit PoisonLocked(std::string poisoned_text, T value = {})
        : poisoned_text_(std::move(poisoned_text)), value_(std::move(value)) {}

    // Runs fn with the value under the lock and answers what it returns, or the poisoned text
    // without running it. Any thread; blocks while another thread holds the lock.
    template <typename Fn>
    auto with_locked(Fn&& fn) -> platform::Result<std::invoke_result_t<Fn, T&>> {
        std::lock_guard guard(mutex_);
        if (poisoned_) return platform::fail(poisoned_text_);
        PoisonOnUnwind mark{poisoned_};
        if constexpr (std::is_void_v<std::invoke_result_t<Fn, T&>>) {
            std::forward<Fn>(fn)(value_);
            return {};
        } else {
            return std::forward<Fn>(fn)(value_);
        }
    }

  private:
    struct PoisonOnUnwind {
        bool& poisoned;
        const int exceptions = std::uncaught_exceptions();
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > exceptions) poisoned = true;
        }
    };

    const std::string poisoned_text_;
    std::mutex mutex_;  // guards poisoned_ and value_
    bool poisoned_ = false;
    T value_;
};

}  // namespace app_lib::remote_control
