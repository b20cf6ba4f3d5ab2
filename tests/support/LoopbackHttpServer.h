// A small HTTP server of a test on 127.0.0.1: each GET is answered with the HTML page that
// `on_get` gives for the request's path, each POST's body goes to `on_post` and is answered
// 204. One connection at a time, on a thread of its own; the destructor stops and joins it.
// The handlers run on that thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

class LoopbackHttpServer {
  public:
    using GetFn = std::function<std::string(const std::string& path)>;
    using PostFn = std::function<void(const std::string& path, std::string body)>;

    explicit LoopbackHttpServer(GetFn on_get, PostFn on_post = {});
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // 0 when no loopback port could be had.
    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string url(const std::string& path = "/") const;

  private:
    void serve();
    void answer(int client);

    GetFn on_get_;
    PostFn on_post_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testing_support
