// A development server on the loopback interface that answers every request with one page.
// Owned by the test thread; its own thread serves until it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace testing_support {

class DevServer {
  public:
    explicit DevServer(std::string page) : page_(std::move(page)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The value-initialised address has port 0, so the kernel picks a free port, which
        // getsockname reads back below.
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
        // shutdown wakes the accept that serve() blocks in; accept then returns below zero, so
        // serve ends before the join.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/";
    }

  private:
    void serve() {
        while (!stop_) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            // Only one read of up to 4096 bytes is taken, and its contents are ignored: every
            // request gets the same page.
            char request[4096];
            (void)!read(client, request, sizeof request);
            // Content-Length tells the client where the body ends, and Connection: close tells it
            // the socket is not reused.
            std::string response =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
                "close\r\nContent-Length: " +
                std::to_string(page_.size()) + "\r\n\r\n" + page_;
            (void)!write(client, response.data(), response.size());
            close(client);
        }
    }

    const std::string page_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testing_support
