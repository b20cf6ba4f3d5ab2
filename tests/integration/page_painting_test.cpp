// What a page that paints every frame costs the X server: where the client paints pages on the
// CPU, a frame reaches its window as one copy, with no server pixmap made for it. A server that
// allocates two window-sized pixmaps a frame may get fresh pages for them every time and then
// falls behind such a page by seconds; counting the requests shows the way a frame takes on any
// machine, fast or slow.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>

#include "support/ClientFixture.h"
#include "support/TinyHttpServer.h"
#include "support/XRequests.h"

namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;

// Fills the whole window with a new colour at every animation frame; tells its server once it
// has painted 30 frames.
constexpr const char* kPaintingPage =
    R"html(<!doctype html><html><head><title>Tavrix</title></head>
<body style="margin:0;overflow:hidden"><canvas id="c" style="display:block"></canvas><script>
const c = document.getElementById("c"), g = c.getContext("2d");
let frames = 0;
(function paint() {
  if (c.width !== innerWidth || c.height !== innerHeight) { c.width = innerWidth; c.height = innerHeight; }
  g.fillStyle = `hsl(${(frames * 7) % 360}, 80%, 50%)`;
  g.fillRect(0, 0, c.width, c.height);
  if (++frames === 30) fetch("/painting");
  requestAnimationFrame(paint);
})();
</script></body></html>)html";

bool has_render_node() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

using PagePainting = testing_support::ClientFixture;

TEST_F(PagePainting, AFrameReachesTheWindowAsOneCopyWithoutAServerPixmap) {
    if (has_render_node()) GTEST_SKIP() << "pages are painted through the GPU here";
    std::atomic<bool> painting{false};
    auto serve_page = testing_support::TinyHttpServer::page(kPaintingPage);
    testing_support::TinyHttpServer server([&](const testing_support::HttpRequest& request) {
        if (request.path == "/painting") painting = true;
        return serve_page(request);
    });
    auto client = start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server.url()});
    const std::string window = wait_for_main(*client);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_until([&] { return painting.load(); }, 45s)) << client->stderr_text();

    auto requests = testing_support::record_requests_of(std::stoul(window), 2s);
    ASSERT_TRUE(requests) << "the X server records no requests";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    int shm = -1, event = 0, error = 0;
    XQueryExtension(display, "MIT-SHM", &shm, &event, &error);
    XCloseDisplay(display);
    const std::uint32_t target = std::stoul(window);
    constexpr int kCopyArea = 62, kPutImage = 72, kCreatePixmap = 53;
    constexpr int kShmPutImage = 3, kShmCreatePixmap = 5;  // MIT-SHM's minor codes
    int copies = 0, uploads = 0, pixmaps = 0;
    for (const auto& r : *requests) {
        if (r.major() == kCopyArea && r.u32(8) == target) ++copies;
        if ((r.major() == kPutImage || (r.major() == shm && r.minor() == kShmPutImage)) &&
            r.u32(4) == target)
            ++uploads;
        if (r.major() == kCreatePixmap || (r.major() == shm && r.minor() == kShmCreatePixmap))
            ++pixmaps;
    }
    const int frames = copies + uploads;
    EXPECT_GE(frames, 10) << "the page's frames did not reach its window";
    EXPECT_LT(pixmaps * 4, frames) << pixmaps << " pixmaps made for " << frames << " frames";

    client->send_signal(SIGTERM);
    EXPECT_EQ(client->wait_for_exit(10s), 0) << client->stderr_text();
}

}  // namespace
