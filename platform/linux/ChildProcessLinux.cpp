#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "QuietWrite.h"
#include "platform/ChildProcess.h"
#include "platform/Process.h"

namespace platform {
namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

// The standard input pipe's size: a raw 1080p frame passes in 8 fills rather than 128, which
// spares both sides most of their wake-ups.
constexpr int kInputPipeBytes = 1 << 20;

class PipeInput final : public ChildInput {
  public:
    explicit PipeInput(Fd fd) : fd_(std::move(fd)) {
        (void)::fcntl(fd_.get(), F_SETPIPE_SZ, kInputPipeBytes);  // else the system's size
        const int size = ::fcntl(fd_.get(), F_GETPIPE_SZ);
        capacity_ = size > 0 ? static_cast<std::size_t>(size) : 0;
    }
    Result<void> write(std::span<const std::uint8_t> bytes) override {
        // A large block enters the pipe as references to its own pages (vmsplice), without a
        // copy, all but its last pipe-full, which is copied: once that copy is in, the pipe
        // holds nothing else, so the child has read every page handed over and the caller may
        // change or free the block as soon as this returns.
        if (capacity_ > 0 && bytes.size() > 2 * capacity_) {
            auto head = bytes.first(bytes.size() - capacity_);
            while (!head.empty()) {
                iovec pages{const_cast<std::uint8_t*>(head.data()), head.size()};
                const ssize_t n =
                    linux_x11::without_sigpipe([&] { return ::vmsplice(fd_.get(), &pages, 1, 0); });
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(errno_text(errno));
                if (n == 0) return fail("the child took no bytes");
                head = head.subspan(static_cast<std::size_t>(n));
            }
            bytes = bytes.last(capacity_);
        }
        while (!bytes.empty()) {
            ssize_t n = linux_x11::write_without_sigpipe(fd_.get(), bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(errno_text(errno));
            if (n == 0) return fail("the child took no bytes");
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

  private:
    Fd fd_;
    std::size_t capacity_ = 0;  // the pipe's size in bytes; 0 when it cannot be told
};

// Splits one output stream into lines at "\n", "\r" and "\r\n".
struct LineSplitter {
    std::string partial;
    bool after_cr = false;

    void feed(const char* data, std::size_t size, std::deque<std::string>& lines) {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\n' && after_cr) {
                after_cr = false;
                continue;
            }
            after_cr = c == '\r';
            if (c == '\n' || c == '\r') {
                lines.push_back(std::exchange(partial, {}));
            } else {
                partial.push_back(c);
            }
        }
    }
    void finish(std::deque<std::string>& lines) {
        if (!partial.empty()) lines.push_back(std::exchange(partial, {}));
    }
};

class PipeEvents final : public ChildEvents {
  public:
    PipeEvents(pid_t pid, Fd out, Fd err) : pid_(pid) {
        streams_[0].fd = std::move(out);
        streams_[1].fd = std::move(err);
        streams_[0].kind = ChildEvent::Kind::Stdout;
        streams_[1].kind = ChildEvent::Kind::Stderr;
    }

    std::optional<ChildEvent> next() override {
        for (;;) {
            if (!pending_.empty()) {
                auto event = std::move(pending_.front());
                pending_.pop_front();
                return event;
            }
            if (ended_) return std::nullopt;
            if (streams_[0].fd.get() < 0 && streams_[1].fd.get() < 0) {
                reap();
                continue;
            }
            pollfd fds[2];
            for (int i = 0; i < 2; ++i) fds[i] = {streams_[i].fd.get(), POLLIN, 0};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                for (auto& stream : streams_) stream.fd.reset();
                pending_.push_back({ChildEvent::Kind::Error, "poll: " + errno_text(error), {}, {}});
                continue;
            }
            for (int i = 0; i < 2; ++i)
                if (fds[i].revents != 0) read_stream(streams_[i]);
        }
    }

  private:
    struct Stream {
        Fd fd;
        ChildEvent::Kind kind;
        LineSplitter lines;
    };

    void read_stream(Stream& stream) {
        char buffer[16384];
        ssize_t n = ::read(stream.fd.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        std::deque<std::string> lines;
        if (n <= 0) {
            if (n < 0)
                pending_.push_back({ChildEvent::Kind::Error, "read: " + errno_text(errno), {}, {}});
            stream.lines.finish(lines);
            stream.fd.reset();
        } else {
            stream.lines.feed(buffer, static_cast<std::size_t>(n), lines);
        }
        for (auto& line : lines) pending_.push_back({stream.kind, std::move(line), {}, {}});
    }

    void reap() {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid_, &status, 0);
        } while (done < 0 && errno == EINTR);
        ended_ = true;
        ChildEvent event{ChildEvent::Kind::Terminated, {}, {}, {}};
        if (done == pid_ && WIFEXITED(status)) event.code = WEXITSTATUS(status);
        if (done == pid_ && WIFSIGNALED(status)) event.signal = WTERMSIG(status);
        pending_.push_back(std::move(event));
    }

    pid_t pid_;
    Stream streams_[2];
    std::deque<ChildEvent> pending_;
    bool ended_ = false;
};

Result<std::pair<Fd, Fd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
    return std::pair{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

Result<std::string> find_sidecar_program(std::string_view name) {
    const std::string dir = executable_dir();
    if (dir.empty()) return fail("the executable's folder cannot be read");
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(path + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return fail(path + ": not an executable file");
    return path;
}

Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args) {
    auto in = make_pipe();
    if (!in) return tl::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return tl::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return tl::unexpected(err.error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->first.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out->second.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err->second.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own: a terminal's Ctrl+C reaches the client, which ends the child in order.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const auto env = user_environment();
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(program + ": " + errno_text(rc));

    SpawnedChild child;
    child.pid = static_cast<std::uint32_t>(pid);
    child.input = std::make_unique<PipeInput>(std::move(in->second));
    child.events = std::make_unique<PipeEvents>(pid, std::move(out->first), std::move(err->first));
    return child;
}

KillOutcome kill_process(std::uint32_t pid) {
    if (pid == 0) return KillOutcome::NoProcess;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) return KillOutcome::Killed;
    return errno == ESRCH ? KillOutcome::NoProcess : KillOutcome::Failed;
}

}  // namespace platform
