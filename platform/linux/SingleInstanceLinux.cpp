// One primary per identifier and user: a lock file held with flock decides the primary, which
// listens on a Unix socket beside it; both ends check the peer's user before any data.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/PrivateFiles.h"
#include "platform/SingleInstance.h"

namespace platform {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr int kIoTimeoutMs = 2000;
constexpr std::size_t kMaxMessage = 1 << 20;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The user's private runtime folder (under the home when the system names none).
Result<std::string> runtime_dir(const std::string& identifier) {
    auto base = private_runtime_folder();
    if (!base) return fail("runtime directory: " + base.error().text);
    std::string dir = *base + "/" + identifier;
    if (auto made = ensure_private_folder(dir); !made)
        return fail("runtime directory: " + made.error().text);
    return dir;
}

bool peer_is_same_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool wait_fd(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, kIoTimeoutMs) == 1 && (p.revents & events);
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (!wait_fd(fd, POLLOUT)) return false;
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        if (!wait_fd(fd, POLLIN)) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxMessage) return std::nullopt;
    }
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

class Primary final : public SingleInstance {
public:
    Primary(Fd lock, Fd listener, std::string socket_path, std::function<void(InstanceMessage)> on_message)
        : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
            wake_read_.reset(pipe_fds[0]);
            wake_write_.reset(pipe_fds[1]);
        }
        thread_ = std::thread([this, on_message = std::move(on_message)] { accept_loop(on_message); });
    }

    ~Primary() override {
        stop_.store(true);
        if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), "x", 1);
        if (thread_.joinable()) thread_.join();
        unlink(socket_path_.c_str());
    }

private:
    // Accept thread: serves one later start at a time until the claim is dropped.
    void accept_loop(const std::function<void(InstanceMessage)>& on_message) {
        while (!stop_.load()) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            Fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0 || !peer_is_same_user(client.get())) continue;
            auto text = read_all(client.get());
            if (!text) continue;
            auto json = nlohmann::json::parse(*text, nullptr, false);
            if (!json.is_object() || !json["args"].is_array() || !json["cwd"].is_string()) continue;
            InstanceMessage message;
            for (auto& a : json["args"])
                if (a.is_string()) message.args.push_back(a.get<std::string>());
            message.cwd = json["cwd"].get<std::string>();
            (void)write_all(client.get(), "ok");
            on_message(std::move(message));
        }
    }

    Fd lock_;
    Fd listener_;
    std::string socket_path_;
    Fd wake_read_, wake_write_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Result<bool> hand_over(const std::string& socket_path, const InstanceMessage& own) {
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(errno_text("socket", "", errno));
    auto addr = socket_address(socket_path);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (!peer_is_same_user(fd.get())) return fail("single instance: " + socket_path + " belongs to another user");
    nlohmann::json message{{"args", own.args}, {"cwd", own.cwd}};
    if (!write_all(fd.get(), message.dump())) return false;
    shutdown(fd.get(), SHUT_WR);
    auto answer = read_all(fd.get());
    return answer && *answer == "ok";
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const std::string& identifier, const InstanceMessage& own,
                                            std::function<void(InstanceMessage)> on_message) {
    auto dir = runtime_dir(identifier);
    if (!dir) return tl::unexpected(dir.error());
    const std::string lock_path = *dir + "/instance.lock";
    const std::string socket_path = *dir + "/instance.sock";

    auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    for (;;) {
        Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (lock.get() < 0) return fail(errno_text("open", lock_path, errno));
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // Primary: a socket left by a client that died is stale.
            unlink(socket_path.c_str());
            Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (listener.get() < 0) return fail(errno_text("socket", "", errno));
            auto addr = socket_address(socket_path);
            if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                return fail(errno_text("bind", socket_path, errno));
            if (listen(listener.get(), 8) != 0) return fail(errno_text("listen", socket_path, errno));
            return InstanceClaim{std::make_unique<Primary>(std::move(lock), std::move(listener), socket_path,
                                                           std::move(on_message))};
        }
        if (errno != EWOULDBLOCK) return fail(errno_text("flock", lock_path, errno));
        // Another start holds the claim; it may not be listening yet.
        auto handed = hand_over(socket_path, own);
        if (!handed) return tl::unexpected(handed.error());
        if (*handed) return InstanceClaim{};
        if (std::chrono::steady_clock::now() > deadline)
            return fail("single instance: the running client does not answer on " + socket_path);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace platform
