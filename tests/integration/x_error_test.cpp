// X errors of our own connections: closing one must not lose the record of a connection that
// another thread opens meanwhile at the same Display address, and losing one ends only what
// uses it, never the client.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "support/ClientFixture.h"
#include "support/TinyHttpServer.h"

// Last: Xlib defines names (None, Bool) that the headers above use.
#include "X11Capture.h"

namespace {

namespace x11 = platform::linux_x11;
using namespace std::chrono_literals;
using testing_support::shell;
using testing_support::wait_until;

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

// Its page opens the overlay test window, then moves it every 100 ms and reports each answer
// to the page's server ("/answered").
constexpr const char* kOverlayPage =
    R"html(<!doctype html><html><head><title>Tavrix</title></head><body><script>
(async () => {
  const A = window.__ATRIUM__;
  await A.invoke("start_overlay_spike");
  for (;;) {
    await A.invoke("update_overlay_rect", { x: 10, y: 10, width: 80, height: 80 });
    await fetch("/answered");
    await new Promise((done) => setTimeout(done, 100));
  }
})();
</script></body></html>)html";

class ClientXConnections : public testing_support::ClientFixture {
  protected:
    // The overlay test window's id, as text; empty when there is none.
    static std::string overlay_window() {
        return shell("xdotool search --class TavrixVideoOverlaySpike 2>/dev/null | head -n1");
    }
};

// GTK's handler of a lost X connection ends the whole process, for any connection of it.
TEST_F(ClientXConnections, KillingTheOverlayTestWindowsConnectionEndsOnlyThatWindow) {
    std::atomic<int> answers{0};
    auto serve_page = testing_support::TinyHttpServer::page(kOverlayPage);
    testing_support::TinyHttpServer server([&](const testing_support::HttpRequest& request) {
        if (request.path == "/answered") ++answers;
        return serve_page(request);
    });
    auto client = start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server.url()});
    ASSERT_TRUE(wait_until([&] { return answers > 0; }, 45s)) << client->stderr_text();
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = overlay_window()).empty(); }, 5s));

    // As xkill does: the server closes the connection that made the window.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XKillClient(other, std::stoul(window));
    XSync(other, False);
    XCloseDisplay(other);

    EXPECT_TRUE(wait_until([] { return overlay_window().empty(); }, 5s));
    const int before = answers;
    EXPECT_TRUE(wait_until([&] { return answers >= before + 3; }, 10s))
        << "the client stopped answering: " << client->stderr_text();
    ASSERT_TRUE(client->running()) << client->stderr_text();
    client->send_signal(SIGTERM);
    EXPECT_EQ(client->wait_for_exit(10s), 0) << client->stderr_text();
}

}  // namespace
