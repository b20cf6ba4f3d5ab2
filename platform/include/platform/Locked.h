// Locked<T>: a value reachable only while its own lock is held.
#pragma once

#include <mutex>
#include <utility>

namespace platform {

template <typename T>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    // Runs fn with the value under the lock; blocks while another thread holds it.
    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) {
        std::lock_guard guard(mutex_);
        return std::forward<Fn>(fn)(value_);
    }
    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) const {
        std::lock_guard guard(mutex_);
        return std::forward<Fn>(fn)(value_);
    }

  private:
    mutable std::mutex mutex_;  // guards value_
    T value_{};
};

}  // namespace platform
