/*
 * Runs a loopback HTTP server. The constructor binds a kernel-chosen port and starts serve() on
 * its own thread, which accepts one connection at a time and hands it to answer(). answer() reads
 * a whole request, calls on_get_ or on_post_, and writes the reply. stop_ is the only state shared
 * with the test thread.
 */
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testing_support {

LoopbackHttpServer::LoopbackHttpServer(GetFn on_get, PostFn on_post)
    : on_get_(std::move(on_get)), on_post_(std::move(on_post)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Any failing step leaves port_ at 0 and no thread running; the destructor then skips the join
    // and only closes a valid fd_.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // accept is called only when a connection is pending, so the 100 ms poll bounds how long
        // the destructor waits for stop_ to be seen.
        if (::poll(&p, 1, 100) <= 0) continue;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        answer(client);
        ::close(client);
    }
}

// Reads the head and a body of Content-Length bytes, then answers.
void LoopbackHttpServer::answer(int client) {
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        pollfd p{client, POLLIN, 0};
        // A peer that stays silent for 5 s, or closes early, gets no reply at all.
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
    const auto method_end = request.find(' ');
    const auto path_end = request.find(' ', method_end + 1);
    // For "GET /a?b HTTP/1.1", method_end is 3, path_end is 8, and path is "/a?b", with the query
    // kept.
    const std::string path = request.substr(method_end + 1, path_end - method_end - 1);
    std::string reply;
    if (request.starts_with("POST ")) {
        if (on_post_) on_post_(path, request.substr(head_end, wanted));
        reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    } else {
        const std::string page = on_get_(path);
        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    }
    // write may send only part of the reply, so the loop continues from the count it returned.
    for (std::size_t sent = 0; sent < reply.size();) {
        auto n = ::write(client, reply.data() + sent, reply.size() - sent);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace testing_support
