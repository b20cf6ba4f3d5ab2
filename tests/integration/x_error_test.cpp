// The capture back end's record of its own X connections: closing one must not lose the
// record of a connection that another thread opens meanwhile at the same Display address.
#include <gtest/gtest.h>

#include "X11Capture.h"

namespace {

namespace x11 = platform::linux_x11;

TEST(XErrorRecord, ClosingAConnectionKeepsTheRecordOfOneOpenedMeanwhileAtTheSameAddress) {
#if !TAVRIX_TEST_HOOKS
    GTEST_SKIP() << "needs the test-only hooks";
#else
    auto first = x11::XConnection::open();
    ASSERT_TRUE(first) << first.error().text;
    Display* address = (*first)->display();
    ASSERT_TRUE(x11::tracks_errors(address));
    // Another thread's open right after the close gets the freed address: its record is made
    // while the first connection's destructor is still running.
    x11::set_after_close_hook_for_testing([](Display* closed) { x11::track_errors(closed); });
    first->reset();
    x11::set_after_close_hook_for_testing({});
    EXPECT_TRUE(x11::tracks_errors(address))
        << "the new connection's errors would go unseen and its source deliver nothing";
    x11::forget_errors(address);
#endif
}

}  // namespace
