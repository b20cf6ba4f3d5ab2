#include "platform/Mpsc.h"
#include "platform/Thread.h"

namespace platform {
namespace {

struct Done {};

// Joins the worker, then tells the waiting caller; a caller that stopped waiting is no
// concern.
void join_helper_thread(const std::shared_ptr<NativeThread>& worker,
                        const mpsc::Sender<Done>& done_tx) {
    worker->join();
    (void)done_tx.send(Done{});
}

}  // namespace

Result<TimedJoin> join_with_time_limit(std::unique_ptr<NativeThread> worker,
                                       std::chrono::nanoseconds limit) {
    auto [done_tx, done_rx] = mpsc::channel<Done>();
    std::shared_ptr<NativeThread> shared(std::move(worker));
    auto started = NativeThread::spawn_detached(
        [shared, done_tx = std::move(done_tx)] { join_helper_thread(shared, done_tx); });
    if (!started) {
        shared->detach();
        return fail("Failed to start the join helper thread: " + started.error().text);
    }
    shared.reset();  // the helper owns the worker's handle from here
    // A done queue that closed without a report counts as a worker still running.
    return done_rx.receive_for(limit) ? TimedJoin::Ended : TimedJoin::TimedOut;
}

}  // namespace platform
