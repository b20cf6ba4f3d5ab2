// The real client shows its pages under the virtual display: the embedded front-end by default,
// the development server's pages in development mode. A page counts as shown when a screenshot
// of the window holds enough pixels of a colour that only that page paints.
#include <gtest/gtest.h>

#include "support/ClientFixture.h"
#include "support/LoopbackHttpServer.h"
#include "support/Screenshot.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Colour;
using testing_support::count_window_pixels;
using testing_support::Subprocess;
using testing_support::wait_until;

constexpr auto kShowLimit = 45s;

class EmbeddedPages : public testing_support::ClientFixture {
  protected:
    // Waits for the client's main window and then for `colour` to cover `pixels` of it.
    void expect_main_window_shows(Subprocess& client, Colour colour, long pixels) {
        std::string id;
        ASSERT_TRUE(wait_until(
            [&] {
                id = main_window_of(client.pid());
                return !id.empty();
            },
            kShowLimit))
            << client.stderr_text();
        long seen = 0;
        EXPECT_TRUE(wait_until(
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

// The development server's one page, painted #12ab34.
constexpr char kDevPage[] =
    "<!doctype html><html><body style=\"margin:0;height:100vh;background:#12ab34\"></body></html>";

TEST_F(EmbeddedPages, DevelopmentModeLoadsThePagesFromTheDevelopmentUrl) {
    testing_support::LoopbackHttpServer server(
        [](const std::string&) { return std::string(kDevPage); });
    ASSERT_GT(server.port(), 0);
    auto client = start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server.url()});
    expect_main_window_shows(*client, {0x12, 0xab, 0x34}, 100000);
}

}  // namespace
