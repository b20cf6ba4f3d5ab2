// The queue that threads hand values through, and the join with a time limit.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "platform/Mpsc.h"
#include "platform/Thread.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using platform::mpsc::ReceiveError;

// Two copies of one sender feed the same queue, and values come out in send order. A zero wait
// still returns a value that is already queued. Once the queue is drained, the result is Empty
// rather than Closed, because both senders still live.
TEST(Mpsc, ValuesArriveInOrderFromEverySender) {
    auto [tx, rx] = platform::mpsc::channel<int>();
    auto second = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(second.send(2));
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.receive_for(0ms), 2);
    EXPECT_EQ(rx.try_receive(), tl::unexpected(ReceiveError::Empty));
}

TEST(Mpsc, ClosesOnlyWhenTheLastSenderIsGoneAndTheQueueIsEmpty) {
    auto [tx, rx] = platform::mpsc::channel<int>();
    {
        // Moving from tx leaves it empty, so copy and moved are the only live senders. When the
        // block ends, both are destroyed and the queue has no sender left.
        auto copy = tx;
        (void)copy.send(7);
        auto moved = std::move(tx);
    }
    EXPECT_EQ(rx.try_receive(), 7) << "what was sent before the close still arrives";
    EXPECT_EQ(rx.try_receive(), tl::unexpected(ReceiveError::Closed));
    // The Closed answer arrives without waiting any of the ten seconds.
    EXPECT_EQ(rx.receive_for(10s), tl::unexpected(ReceiveError::Closed))
        << "a closed queue answers at once";
}

TEST(Mpsc, TimedReceiveWakesForAValueOrTheCloseAndElseTimesOut) {
    auto [tx, rx] = platform::mpsc::channel<int>();
    const auto began = std::chrono::steady_clock::now();
    // A sender is still alive and nothing is queued, so receive_for waits out the full limit and
    // reports Empty.
    EXPECT_EQ(rx.receive_for(30ms), tl::unexpected(ReceiveError::Empty));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 30ms);

    // The only sender moves into the thread's lambda. Once the thread has been joined, the lambda
    // is gone with it, and the next receive_for sees Closed.
    std::thread sender([tx = std::move(tx)] { (void)tx.send(5); });
    EXPECT_EQ(rx.receive_for(10s), 5);
    sender.join();
    EXPECT_EQ(rx.receive_for(10s), tl::unexpected(ReceiveError::Closed));
}

TEST(Mpsc, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = platform::mpsc::channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    EXPECT_TRUE(tx.send(value));
    { auto gone = std::move(rx); }
    // Destroying the receiver frees the copy still sitting in the queue, so only `value` owns the
    // int.
    EXPECT_EQ(value.use_count(), 1) << "queued values are released with the receiver";
    EXPECT_FALSE(tx.send(value));
}

TEST(TimedJoin, AWorkerThatEndsInTimeIsJoined) {
    auto worker =
        platform::NativeThread::spawn("t", 256 * 1024, [] { std::this_thread::sleep_for(20ms); });
    ASSERT_TRUE(worker);
    // The thread is handed over by value. A worker that finishes within the limit gives Ended.
    EXPECT_EQ(platform::join_with_time_limit(std::move(*worker), 5s), platform::TimedJoin::Ended);
}

TEST(TimedJoin, ASlowWorkerIsLeftRunningAfterTheLimit) {
    std::latch release(1);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto worker = platform::NativeThread::spawn("t", 256 * 1024, [&release, ended] {
        release.wait();
        ended->store(true);
    });
    ASSERT_TRUE(worker);
    const auto began = std::chrono::steady_clock::now();
    // The worker is blocked on the latch, so the join gives up after the limit and reports
    // TimedOut without ending the thread.
    EXPECT_EQ(platform::join_with_time_limit(std::move(*worker), 50ms),
              platform::TimedJoin::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
    EXPECT_FALSE(ended->load());
    release.count_down();
    // `ended` turns true only after the latch is released. This shows that the timed-out thread
    // was left running and finished by itself.
    EXPECT_TRUE(testing_support::wait_until([&] { return ended->load(); }, 5s))
        << "the worker goes on and ends by itself";
}

}  // namespace
