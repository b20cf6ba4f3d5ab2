// The real client shows its pages under the virtual display: the embedded front-end by default,
// the development server's pages in development mode. A page counts as shown when a screenshot
// of the window holds enough pixels of a colour that only that page paints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/Screenshot.h"
#include "support/ClientFixture.h"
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

// A development server on the loopback interface that answers every request with one page
// painted #12ab34.
class DevServer {
  public:
    DevServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0)
            return;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DevServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] int port() const { return port_; }

  private:
    void serve() {
        static constexpr char kPage[] =
            "<!doctype html><html><body "
            "style=\"margin:0;height:100vh;background:#12ab34\"></body></html>";
        while (!stop_) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char request[4096];
            (void)!read(client, request, sizeof request);
            std::string response =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: "
                "close\r\nContent-Length: " +
                std::to_string(sizeof kPage - 1) + "\r\n\r\n" + kPage;
            (void)!write(client, response.data(), response.size());
            close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(EmbeddedPages, DevelopmentModeLoadsThePagesFromTheDevelopmentUrl) {
#if !TAVRIX_TEST_HOOKS
    GTEST_SKIP() << "needs the test-only hooks";
#endif
    DevServer server;
    ASSERT_GT(server.port(), 0);
    auto client = start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=http://127.0.0.1:" +
                                                    std::to_string(server.port()) + "/"});
    expect_main_window_shows(*client, {0x12, 0xab, 0x34}, 100000);
}

}  // namespace
