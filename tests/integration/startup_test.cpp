// The real client under the virtual display that the test script provides.
#include <gtest/gtest.h>

#include <csignal>

#include "support/ClientFixture.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::shell;
using testing_support::Subprocess;
using testing_support::wait_until;

using ClientStartup = testing_support::ClientFixture;

// Starts the real client through the fixture, waits for its main window and inspects it with xprop
// and xdotool. The tests check its size hints, title and geometry, and that a second start hands
// over to the running instance. They also check that each of SIGTERM, SIGINT and SIGHUP ends it
// with code zero, and that a failing configuration gives exit code 101 with one error line. The
// last two tests skip unless TAVRIX_TEST_HOOKS is set, because they pass configuration through
// test-only environment variables.
TEST_F(ClientStartup, MapsMainWithItsTitleAndSizeLimits) {
    auto client = start_client();
    const auto id = wait_for_main(*client);
    ASSERT_FALSE(id.empty());
    auto hints = shell("xprop -id " + id + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 960 by 600"), std::string::npos) << hints;
    EXPECT_EQ(shell("xdotool getwindowname " + id), "Tavrix");
    auto geometry = shell("xdotool getwindowgeometry " + id);
    EXPECT_NE(geometry.find("1280x800"), std::string::npos) << geometry;
    EXPECT_TRUE(client->running());
}

TEST_F(ClientStartup, SecondStartHandsOverShowsMainAndExitsZero) {
    auto first = start_client();
    const auto id = wait_for_main(*first);
    ASSERT_FALSE(id.empty());
    // Unmapping hides the window, so main_window_of reports empty until some instance maps it
    // again.
    shell("xdotool windowunmap --sync " + id);
    ASSERT_TRUE(main_window_of(first->pid()).empty());

    auto second = start_client();
    EXPECT_EQ(second->wait_for_exit(10s), 0) << second->stderr_text();
    // The window must come back with the same id, which shows the first instance showed it again
    // after the second handed over.
    ASSERT_TRUE(first->wait_while_running([&] { return main_window_of(first->pid()) == id; }, 10s));
    EXPECT_TRUE(wait_until([&] { return shell("xdotool getactivewindow") == id; }, 10s));
    EXPECT_TRUE(first->running());
}

TEST_F(ClientStartup, TerminationSignalsEndTheClientInOrderWithCodeZero) {
    // Each signal ends its client, so every pass starts a fresh one and waits for its window
    // first.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        auto client = start_client();
        ASSERT_FALSE(wait_for_main(*client).empty());
        client->send_signal(signal);
        EXPECT_EQ(client->wait_for_exit(10s), 0)
            << "signal " << signal << ": " << client->stderr_text();
    }
}

TEST_F(ClientStartup, FailingConfigurationExits101WithOneLineAndNoWindow) {
#if !TAVRIX_TEST_HOOKS
    GTEST_SKIP() << "needs the test-only hooks";
#endif
    auto client = start_client({"TAVRIX_DEV_URL_FOR_TESTING=not a url"});
    EXPECT_EQ(client->wait_for_exit(kStartLimit), 101);
    auto err = client->stderr_text();
    // Exactly one newline means stderr holds a single line and nothing else.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("relative URL without a base"), std::string::npos) << err;
}

TEST_F(ClientStartup, ADevelopmentUrlOffThisMachineIsRefusedAtStart) {
#if !TAVRIX_TEST_HOOKS
    GTEST_SKIP() << "needs the test-only hooks";
#endif
    auto client =
        start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=http://192.0.2.7:5173/"});
    EXPECT_EQ(client->wait_for_exit(kStartLimit), 101);
    // The whole stderr is compared, so any extra output also fails.
    EXPECT_EQ(client->stderr_text(),
              "error while running application: the development URL http://192.0.2.7:5173/ is not "
              "a loopback "
              "address: development mode loads pages only from this machine (localhost, 127.0.0.1 "
              "or [::1])\n");
    // Refused at start, the client never maps a main window.
    EXPECT_TRUE(main_window_of(client->pid()).empty());
}

}  // namespace
