// One primary per identifier and user: a lock file held with flock decides the primary, which
// listens on a Unix socket beside it; both ends check the peer's user before any data.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/PrivateFiles.h"
#include "platform/SingleInstance.h"

namespace platform {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
// The whole of one hand-over, from the connection to the answer, on either end.
constexpr auto kHandOverLimit = std::chrono::seconds(2);
// A command line is at most ARG_MAX (2 MiB here) plus the folder and the lengths.
constexpr std::size_t kMaxMessage = 3 << 20;
// Hand-overs served side by side; more wait in the listen queue.
constexpr std::size_t kMaxPending = 32;

using SteadyTime = std::chrono::steady_clock::time_point;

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

// Waits for `events` on `fd` until `deadline`.
bool wait_fd(int fd, short events, SteadyTime deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && (p.revents & events);
    }
}

bool write_all(int fd, std::string_view data, SteadyTime deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what is there without blocking and appends it to `out`: true once the peer ended its
// side, false while more may come; nothing on an error or past kMaxMessage.
std::optional<bool> read_available(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) return std::nullopt;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxMessage) return std::nullopt;
    }
}

std::optional<std::string> read_all(int fd, SteadyTime deadline) {
    std::string out;
    for (;;) {
        if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
        auto ended = read_available(fd, out);
        if (!ended) return std::nullopt;
        if (*ended) return out;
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
    Primary(Fd lock, Fd listener, std::string socket_path,
            std::function<void(InstanceMessage)> on_message)
        : lock_(std::move(lock)),
          listener_(std::move(listener)),
          socket_path_(std::move(socket_path)) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
            wake_read_.reset(pipe_fds[0]);
            wake_write_.reset(pipe_fds[1]);
        }
        thread_ =
            std::thread([this, on_message = std::move(on_message)] { accept_loop(on_message); });
    }

    ~Primary() override {
        stop_.store(true);
        if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), "x", 1);
        if (thread_.joinable()) thread_.join();
        unlink(socket_path_.c_str());
    }

  private:
    // A later start being served: its connection, what it sent so far, when it must be done.
    struct Pending {
        Fd fd;
        std::string bytes;
        SteadyTime deadline;
    };

    // Accept thread: serves later starts side by side until the claim is dropped. A start that
    // has not sent its whole message by its deadline is dropped, so a slow or stuck one holds
    // up no other.
    void accept_loop(const std::function<void(InstanceMessage)>& on_message) {
        std::vector<Pending> pending;
        std::vector<pollfd> fds;
        while (!stop_.load()) {
            fds.assign({{wake_read_.get(), POLLIN, 0},
                        {pending.size() < kMaxPending ? listener_.get() : -1, POLLIN, 0}});
            std::optional<SteadyTime> first_deadline;
            for (const auto& p : pending) {
                fds.push_back({p.fd.get(), POLLIN, 0});
                first_deadline = std::min(first_deadline.value_or(p.deadline), p.deadline);
            }
            int timeout = -1;
            if (first_deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *first_deadline - std::chrono::steady_clock::now());
                timeout =
                    static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
            }
            if (poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                if (!fds[i + 2].revents) continue;
                auto ended = read_available(pending[i].fd.get(), pending[i].bytes);
                if (ended && !*ended) continue;
                auto message = ended ? decode_instance_message(pending[i].bytes) : std::nullopt;
                if (message)
                    (void)::send(pending[i].fd.get(), "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
                pending[i].fd.reset();
                if (message) on_message(std::move(*message));
            }
            const auto later = std::chrono::steady_clock::now();
            std::erase_if(pending,
                          [&](const Pending& p) { return p.fd.get() < 0 || p.deadline <= later; });
            if (fds[1].revents) {
                Fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client.get() >= 0 && peer_is_same_user(client.get()))
                    pending.push_back({std::move(client), {}, later + kHandOverLimit});
            }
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
    if (!peer_is_same_user(fd.get()))
        return fail("single instance: " + socket_path + " belongs to another user");
    const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
    if (!write_all(fd.get(), encode_instance_message(own), deadline)) return false;
    shutdown(fd.get(), SHUT_WR);
    auto answer = read_all(fd.get(), deadline);
    return answer && *answer == "ok";
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const std::string& identifier,
                                            const InstanceMessage& own,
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
            if (listen(listener.get(), 8) != 0)
                return fail(errno_text("listen", socket_path, errno));
            return InstanceClaim{std::make_unique<Primary>(std::move(lock), std::move(listener),
                                                           socket_path, std::move(on_message))};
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
