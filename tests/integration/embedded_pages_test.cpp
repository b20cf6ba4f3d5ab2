// The real client shows its pages under the virtual display: the embedded front-end by default,
// the development server's pages in development mode. A page counts as shown when a screenshot
// of the window holds enough pixels of a colour that only that page paints.
#include <gtest/gtest.h>

#include "support/ClientFixture.h"
#include "support/Screenshot.h"
#include "support/Subprocess.h"
#include "support/TinyHttpServer.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Colour;
using testing_support::count_window_pixels;
using testing_support::Subprocess;

constexpr auto kShowLimit = 45s;

class EmbeddedPages : public testing_support::ClientFixture {
  protected:
    // Waits for the client's main window and then for `colour` to cover `pixels` of it.
    void expect_main_window_shows(Subprocess& client, Colour colour, long pixels) {
        const auto id = wait_for_main(client, kShowLimit);
        ASSERT_FALSE(id.empty());
        long seen = 0;
        EXPECT_TRUE(client.wait_while_running(
            [&] { return (seen = count_window_pixels(std::stoul(id), colour)) >= pixels; },
            kShowLimit))
            << "pixels of the page's colour: " << seen << "\n"
            << client.stderr_text();
    }
};

TEST_F(EmbeddedPages, MainWindowShowsTheConsoleFromTheEmbeddedTable) {
    auto client = start_client();
    // The console's top bar has a 4-pixel rule of the accent colour #7c66dc across the window.
    expect_main_window_shows(*client, {0x7c, 0x66, 0xdc}, 2000);
    EXPECT_TRUE(client->running());
}

// The start-up build of the hidden annotation windows adds no web process (nor its sandbox
// helpers): their views share the main window's.
TEST_F(EmbeddedPages, TheAnnotationWindowsShareTheMainWindowsWebProcess) {
    auto client = start_client();
    const std::string pid = std::to_string(client->pid());
    ASSERT_TRUE(client->wait_while_running(
        [&] {
            return !testing_support::shell("xdotool search --pid " + pid +
                                           " --name 'Annotation Toolbar$' 2>/dev/null")
                        .empty();
        },
        kShowLimit))
        << client->stderr_text();
    // The web processes run in a sandbox: descendants rather than children.
    const std::string count_web_processes =
        "ps -e -o pid=,ppid=,comm= | awk -v root=" + pid +
        " '{p[$1]=$2; c[$1]=$3} END {n=0; for (x in p) {y=x; while ((y in p) && y!=root && y>1) "
        "y=p[y]; if (y==root && c[x] ~ /^WebKitWebProces/) n++} print n}'";
    ASSERT_TRUE(client->wait_while_running(
        [&] { return testing_support::shell(count_web_processes) == "1"; }, kShowLimit));
    // A window of its own would have started its process when its view was made.
    EXPECT_FALSE(testing_support::wait_until(
        [&] { return testing_support::shell(count_web_processes) != "1"; }, 2s))
        << testing_support::shell(count_web_processes);
    EXPECT_TRUE(client->running());
}

TEST_F(EmbeddedPages, DevelopmentModeLoadsThePagesFromTheDevelopmentUrl) {
#if !TAVRIX_TEST_HOOKS
    GTEST_SKIP() << "needs the test-only hooks";
#endif
    testing_support::TinyHttpServer server(testing_support::TinyHttpServer::page(
        "<!doctype html><html><body "
        "style=\"margin:0;height:100vh;background:#12ab34\"></body></html>"));
    ASSERT_GT(server.port(), 0);
    auto client = start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=http://127.0.0.1:" +
                                                    std::to_string(server.port()) + "/"});
    expect_main_window_shows(*client, {0x12, 0xab, 0x34}, 100000);
}

}  // namespace
