/*
 * Runs jobs on two thread pools. The worker pool has one thread per hardware thread unless
 * configured, and its threads never end while idle. The blocking pool has at least one thread and
 * ends idle threads after a keep-alive. Runtime::enqueue routes each job to one pool. shutdown
 * stops both pools in turn, destroying queued jobs and waiting for running ones. The file also
 * issues task ids from 1 upward and formats panic text with the message JSON-quoted.
 */
#include "atrium/Runtime.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <list>
#include <thread>

#include "atrium/JsonRead.h"

namespace atrium {

namespace detail {

TaskId next_task_id() {
    static std::atomic<TaskId> next{1};
    return next.fetch_add(1);
}

std::string panic_text(TaskId id, std::string_view message) {
    return "task " + std::to_string(id) + " panicked with message " + json_read::quote(message);
}

}  // namespace detail

// A queue served by threads started on demand up to `max_threads`; a thread idle for
// `keep_alive` ends (none when keep_alive is zero). Finished threads are joined by the next
// spawn and by shutdown().
class Runtime::ThreadPool {
  public:
    ThreadPool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive)
        : name_(std::move(name)), max_threads_(max_threads), keep_alive_(keep_alive) {}

    ~ThreadPool() { shutdown(); }

    // Finished threads are moved out under the lock and joined after it is released, so waiting on
    // them does not hold up other callers.
    void enqueue(std::unique_ptr<detail::Job> job) {
        std::list<std::thread> finished;
        {
            std::lock_guard guard(mutex_);
            if (stopping_) return;  // the job's destruction cancels its task
            queue_.push_back(std::move(job));
            finished.splice(finished.end(), finished_);
            // A thread starts only when queued jobs outnumber idle threads. For example, with no
            // idle threads and one queued job, a thread starts if live_ is below the limit.
            if (idle_ < queue_.size() && live_ < max_threads_) start_thread();
            wake_.notify_one();
        }
        for (auto& t : finished) t.join();
    }

    // Waits until every thread has left serve, so jobs already running complete before this
    // returns. A second call finds nothing to drop, wait for or join.
    void shutdown() {
        std::deque<std::unique_ptr<detail::Job>> dropped;
        std::list<std::thread> threads;
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
            wake_.notify_all();
        }
        // The queued jobs are destroyed outside the lock.
        dropped.clear();  // cancels every task that has not started
        std::unique_lock lock(mutex_);
        all_ended_.wait(lock, [&] { return live_ == 0; });
        threads.splice(threads.end(), finished_);
        lock.unlock();
        for (auto& t : threads) t.join();
    }

  private:
    // mutex_ held.
    void start_thread() {
        ++live_;
        // List iterators stay valid, so the thread can later move its own std::thread to
        // finished_. serve locks mutex_ before using it, and the caller holds mutex_ until *it is
        // assigned.
        auto it = running_.emplace(running_.end());
        *it = std::thread([this, it] { serve(it); });
    }

    void serve(std::list<std::thread>::iterator self) {
        // Thread names on this platform are limited to 15 visible characters.
        std::string thread_name = name_.substr(0, 15);
        pthread_setname_np(pthread_self(), thread_name.c_str());
        std::unique_lock lock(mutex_);
        for (;;) {
            // idle_ counts threads waiting here, and enqueue reads it to decide whether to start
            // another thread.
            ++idle_;
            bool woken = true;
            if (keep_alive_.count() == 0) {
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            } else {
                // wait_for returns false when the keep-alive expires with no job and no stop, and
                // that ends the thread.
                woken =
                    wake_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
            }
            --idle_;
            if (stopping_ || !woken) break;
            auto job = std::move(queue_.front());
            queue_.pop_front();
            // The job runs and is destroyed without the lock, so other threads can take jobs
            // meanwhile.
            lock.unlock();
            job->run();
            job.reset();
            lock.lock();
        }
        // A thread cannot join itself, so it hands its own std::thread to finished_ for enqueue or
        // shutdown to join.
        finished_.splice(finished_.end(), running_, self);
        --live_;
        // Wakes shutdown, which waits for live_ to reach zero.
        all_ended_.notify_all();
    }

    const std::string name_;
    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::condition_variable all_ended_;
    std::deque<std::unique_ptr<detail::Job>> queue_;
    std::list<std::thread> running_;   // threads serving the queue
    std::list<std::thread> finished_;  // threads that have left serve(), to be joined
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
    // A workers value of zero means one thread per hardware thread, with at least one.
    std::size_t workers =
        options.workers ? options.workers : std::max(1u, std::thread::hardware_concurrency());
    // A keep-alive of zero makes worker threads wait indefinitely instead of timing out.
    workers_ = std::make_unique<ThreadPool>("atrium-worker", workers, std::chrono::milliseconds(0));
    blocking_ = std::make_unique<ThreadPool>("atrium-blocking",
                                             std::max<std::size_t>(1, options.max_blocking),
                                             options.blocking_keep_alive);
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    workers_->shutdown();
    blocking_->shutdown();
}

void Runtime::enqueue(std::unique_ptr<detail::Job> job, Pool pool) {
    (pool == Pool::Workers ? workers_ : blocking_)->enqueue(std::move(job));
}

}  // namespace atrium
