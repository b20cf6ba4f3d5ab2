// An unbounded multi-producer, single-consumer queue: the one way our threads hand values to
// each other. Senders are copied freely; the queue closes when the last sender is gone, after
// the receiver has taken what was already sent. A send fails once the receiver is gone.
//
// Threads: any thread may send; one thread at a time receives. Nothing blocks except
// receive_for, for at most its limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <tl/expected.hpp>
#include <utility>

namespace platform::mpsc {

enum class ReceiveError {
    Empty,   // nothing arrived (at once, or within the limit)
    Closed,  // nothing is left and every sender is gone
};

namespace detail {
template <typename T>
struct Shared {
    std::mutex mutex;  // guards everything below
    std::condition_variable arrived;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : shared_(other.shared_) { add(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`; false (and `value` dropped) once the receiver is gone. Never blocks
    // beyond the queue's lock.
    bool send(T value) const {
        {
            std::lock_guard guard(shared_->mutex);
            if (shared_->receiver_gone) return false;
            shared_->queue.push_back(std::move(value));
        }
        shared_->arrived.notify_one();
        return true;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
        add();
    }
    void add() {
        std::lock_guard guard(shared_->mutex);
        ++shared_->senders;
    }
    void release() {
        if (!shared_) return;
        bool closed;
        {
            std::lock_guard guard(shared_->mutex);
            closed = --shared_->senders == 0;
        }
        if (closed) shared_->arrived.notify_all();
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!shared_) return;
        std::lock_guard guard(shared_->mutex);
        shared_->receiver_gone = true;
        shared_->queue.clear();
    }

    // The oldest value, without waiting.
    [[nodiscard]] tl::expected<T, ReceiveError> try_receive() {
        std::lock_guard guard(shared_->mutex);
        return take_locked();
    }
    // The oldest value, waiting up to `limit` for one to arrive.
    template <typename Rep, typename Period>
    [[nodiscard]] tl::expected<T, ReceiveError> receive_for(
        std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(shared_->mutex);
        shared_->arrived.wait_for(lock, limit,
                                  [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        return take_locked();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    tl::expected<T, ReceiveError> take_locked() {
        if (shared_->queue.empty())
            return tl::unexpected(shared_->senders == 0 ? ReceiveError::Closed
                                                        : ReceiveError::Empty);
        T value = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return value;
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// A new queue: its one sender (copy it for more) and its receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto shared = std::make_shared<detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace platform::mpsc
