// A tiny HTTP server on a loopback port for tests that need pages of another origin: each
// request (method, path, body) is answered by the test's function. Its own thread; stops in
// the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

struct HttpRequest {
    std::string method, path, body;
};

struct HttpAnswer {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::string extra_headers;           // whole lines, each ending in "\r\n"
    std::chrono::milliseconds delay{0};  // before the answer is sent
};

class TinyHttpServer {
  public:
    // `answer` runs on the server's thread.
    explicit TinyHttpServer(std::function<HttpAnswer(const HttpRequest&)> answer)
        : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttpServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::string url() const { return origin() + "/"; }

    // An answer function that serves `html` as the application's main page ("/" and
    // "/index.html") and an empty page at every other path, as a front-end build would: the
    // client's other windows (the annotation overlays) load pages of their own.
    static std::function<HttpAnswer(const HttpRequest&)> page(std::string html) {
        return [html = std::move(html)](const HttpRequest& request) {
            const auto path = request.path.substr(0, request.path.find_first_of("?#"));
            if (path == "/" || path == "/index.html") return HttpAnswer{.body = html};
            return HttpAnswer{.body = "<!doctype html><html><body></body></html>"};
        };
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }

    // Reads the head and a body of Content-Length bytes, then answers.
    void answer(int client) {
        std::string request;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        std::size_t wanted = 0;
        for (;;) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            auto n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
            if (head_end == std::string::npos) {
                head_end = request.find("\r\n\r\n");
                if (head_end == std::string::npos) continue;
                head_end += 4;
                for (const char* key : {"Content-Length: ", "content-length: "})
                    if (auto at = request.find(key); at != std::string::npos && at < head_end)
                        wanted = std::stoul(request.substr(at + std::strlen(key)));
            }
            if (request.size() >= head_end + wanted) break;
        }
        HttpRequest parsed;
        auto space = request.find(' ');
        auto second = request.find(' ', space + 1);
        parsed.method = request.substr(0, space);
        parsed.path = request.substr(space + 1, second - space - 1);
        parsed.body = request.substr(head_end, wanted);
        HttpAnswer a = answer_(parsed);
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        std::string reply = "HTTP/1.1 " + std::to_string(a.status) +
                            " X\r\nContent-Type: " + a.content_type +
                            "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n" +
                            a.extra_headers + "Connection: close\r\n\r\n" + a.body;
        for (std::size_t sent = 0; sent < reply.size();) {
            auto n = ::write(client, reply.data() + sent, reply.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    std::function<HttpAnswer(const HttpRequest&)> answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testing_support
