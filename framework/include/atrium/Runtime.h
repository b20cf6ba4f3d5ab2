// The asynchronous task runtime: a pool of worker threads for tasks ("atrium-worker") and a
// pool for blocking work ("atrium-blocking") that grows with demand and lets idle threads go.
// A task's outcome is its value, or the text of how it ended abnormally:
//   "task {id} panicked with message {message}"  (it threw an exception with a message, which
//                                                 is quoted as json_read::quote does)
//   "task {id} panicked"                         (it threw anything else)
//   "task {id} was cancelled"                    (aborted, or the runtime shut down, before it ran)
//
// Threads: spawn and JoinHandle are usable from any thread. The runtime's destructor (or
// shutdown()) cancels the tasks that have not started, waits for the running ones and joins
// every thread of both pools.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/Result.h"

namespace atrium {

using platform::Result;
using TaskId = std::uint64_t;

namespace detail {

// What a task is doing; a task goes Queued -> Running -> Finished, or Queued -> Finished when
// it is cancelled.
enum class TaskPhase { Queued, Running, Finished };

template <typename T>
struct TaskState {
    const TaskId id;
    std::mutex mutex;  // guards phase and outcome
    std::condition_variable finished;
    TaskPhase phase = TaskPhase::Queued;
    std::optional<Result<T>> outcome;

    explicit TaskState(TaskId task_id) : id(task_id) {}

    bool start() {
        std::lock_guard guard(mutex);
        if (phase != TaskPhase::Queued) return false;
        phase = TaskPhase::Running;
        return true;
    }
    void finish(Result<T> result) {
        std::lock_guard guard(mutex);
        if (phase == TaskPhase::Finished) return;
        phase = TaskPhase::Finished;
        outcome.emplace(std::move(result));
        finished.notify_all();
    }
    void cancel_if_queued() {
        std::lock_guard guard(mutex);
        if (phase != TaskPhase::Queued) return;
        phase = TaskPhase::Finished;
        outcome.emplace(platform::fail("task " + std::to_string(id) + " was cancelled"));
        finished.notify_all();
    }
};

// "task {id} panicked with message {message}", the message quoted.
std::string panic_text(TaskId id, std::string_view message);

// One queued unit of work; destroying it unrun cancels its task.
class Job {
  public:
    virtual ~Job() = default;
    virtual void run() = 0;
};

template <typename F, typename T>
class TaskJob final : public Job {
  public:
    TaskJob(F fn, std::shared_ptr<TaskState<T>> state)
        : fn_(std::move(fn)), state_(std::move(state)) {}
    ~TaskJob() override { state_->cancel_if_queued(); }

    void run() override {
        if (!state_->start()) return;
        try {
            if constexpr (std::is_void_v<T>) {
                fn_();
                state_->finish(Result<void>{});
            } else {
                state_->finish(Result<T>(fn_()));
            }
        } catch (const std::exception& e) {
            state_->finish(platform::fail(panic_text(state_->id, e.what())));
        } catch (...) {
            state_->finish(platform::fail("task " + std::to_string(state_->id) + " panicked"));
        }
    }

  private:
    F fn_;
    std::shared_ptr<TaskState<T>> state_;
};

TaskId next_task_id();

}  // namespace detail

// The handle of one spawned task. Dropping it leaves the task running.
template <typename T>
class JoinHandle {
  public:
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    [[nodiscard]] TaskId id() const { return state_->id; }
    // Blocks until the task has ended and answers its outcome. Once per handle.
    [[nodiscard]] Result<T> join() {
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->phase == detail::TaskPhase::Finished; });
        return std::move(*state_->outcome);
    }
    // Waits up to `limit`; true when the task has ended.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds limit) const {
        std::unique_lock lock(state_->mutex);
        return state_->finished.wait_for(
            lock, limit, [&] { return state_->phase == detail::TaskPhase::Finished; });
    }
    [[nodiscard]] bool is_finished() const {
        std::lock_guard guard(state_->mutex);
        return state_->phase == detail::TaskPhase::Finished;
    }
    // Cancels the task when it has not started; a running task runs to its end.
    void abort() { state_->cancel_if_queued(); }

  private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

class Runtime {
  public:
    struct Options {
        std::size_t workers = 0;  // 0: one per hardware thread
        std::size_t max_blocking = 512;
        std::chrono::milliseconds blocking_keep_alive{10'000};
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs fn on a worker thread. Any thread.
    template <typename F>
    auto spawn(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
        return submit(std::move(fn), Pool::Workers);
    }
    // Runs fn, which may block for long, on a thread of the blocking pool. Any thread.
    template <typename F>
    auto spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
        return submit(std::move(fn), Pool::Blocking);
    }

    // Cancels what has not started, waits for running tasks, joins the threads. Later spawns
    // are cancelled at once. Not from a thread of the runtime.
    void shutdown();

  private:
    enum class Pool { Workers, Blocking };
    class ThreadPool;

    template <typename F>
    auto submit(F fn, Pool pool) -> JoinHandle<std::invoke_result_t<F&>> {
        using T = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
        enqueue(std::make_unique<detail::TaskJob<F, T>>(std::move(fn), state), pool);
        return JoinHandle<T>(std::move(state));
    }
    void enqueue(std::unique_ptr<detail::Job> job, Pool pool);

    std::unique_ptr<ThreadPool> workers_;
    std::unique_ptr<ThreadPool> blocking_;
};

}  // namespace atrium
