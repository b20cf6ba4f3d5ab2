#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "QuietWrite.h"
#include "platform/AudioPipe.h"
#include "platform/PrivateFiles.h"

namespace platform {
namespace {

// How often the writer tries to open the FIFO while no reader has opened it. A reader blocked
// in its own open() waits at most this long.
constexpr std::chrono::milliseconds kReaderPoll{2};

std::string errno_text(int error) {
    return std::strerror(error);
}

// The FIFOs of this process that a live AudioPipe holds, by path. A FIFO named with this
// process's id that is not among them was left by a process that ended without removing it.
std::mutex live_mutex;  // guards live_paths and each FIFO's creation and removal
std::set<std::string> live_paths;

// The process id a pipe name "tavrix-<base>-<pid>" ends with, or 0.
pid_t name_pid(std::string_view name) {
    if (!name.starts_with("tavrix-")) return 0;
    const auto dash = name.rfind('-');
    pid_t pid = 0;
    const auto* end = name.data() + name.size();
    if (auto [at, ec] = std::from_chars(name.data() + dash + 1, end, pid);
        ec != std::errc() || at != end || pid <= 0)
        return 0;
    return pid;
}

// Removes the FIFOs of the folder whose process no longer runs (a crash leaves them, and a later
// client of the same id could not create its own). Holds live_mutex.
void remove_stale_fifos(const std::string& dir) {
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder)) {
        const pid_t pid = name_pid(entry->d_name);
        if (pid == 0) continue;
        const std::string path = dir + "/" + entry->d_name;
        const bool ended =
            pid == ::getpid() ? !live_paths.contains(path) : ::kill(pid, 0) != 0 && errno == ESRCH;
        struct stat st {};
        if (ended && ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
            st.st_uid == ::getuid())
            ::unlink(path.c_str());
    }
    ::closedir(folder);
}

class FifoPipe final : public AudioPipe {
  public:
    FifoPipe(std::string path, int wake) : path_(std::move(path)), wake_(wake) {}
    ~FifoPipe() override {
        close();
        ::close(wake_);
    }

    const std::string& path() const override { return path_; }

    Result<bool> wait_for_reader(std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (cancelled_.load()) return fail("operation cancelled");
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fd_.store(fd);
                handle_.store(static_cast<std::uint64_t>(fd));
                return true;
            }
            if (errno != ENXIO && errno != EINTR) return fail(errno_text(errno));
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd wake{wake_, POLLIN, 0};
            (void)::poll(&wake, 1, static_cast<int>(kReaderPoll.count()));
        }
    }

    std::uint64_t handle() const override { return handle_.load(); }

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        const int fd = fd_.load();
        if (fd < 0) return fail("no reader is connected");
        while (!bytes.empty()) {
            if (cancelled_.load()) return fail("operation cancelled");
            ssize_t n = linux_x11::write_without_sigpipe(fd, bytes);
            if (n > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return fail(errno_text(errno));
            if (n == 0) return fail("the reader took no bytes");
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(errno_text(errno));
        }
        return {};
    }

    bool cancel() override {
        cancelled_.store(true);
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        free_path();
        return handle_.load() != 0;
    }

    void close() override {
        free_path();
        if (const int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
    }

  private:
    void free_path() {
        std::call_once(unlinked_, [&] {
            std::lock_guard lock(live_mutex);
            ::unlink(path_.c_str());
            live_paths.erase(path_);
        });
    }

    const std::string path_;
    const int wake_;           // eventfd: readable once cancelled
    std::atomic<int> fd_{-1};  // the connection, set by wait_for_reader, taken by close
    std::atomic<std::uint64_t> handle_{0};  // the connection's value for records, kept
    std::atomic<bool> cancelled_{false};
    std::once_flag unlinked_;
};

}  // namespace

Result<std::unique_ptr<AudioPipe>> AudioPipe::create(const std::string& name) {
    auto runtime = private_runtime_folder();
    if (!runtime) return tl::unexpected(runtime.error());
    const std::string dir = *runtime + "/tavrix";
    if (auto made = ensure_private_folder(dir); !made) return tl::unexpected(made.error());
    std::string path = dir + "/" + name;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(errno_text(errno));
    std::lock_guard lock(live_mutex);
    remove_stale_fifos(dir);
    // mkfifo fails with EEXIST while the path is taken: the first instance wins.
    if (::mkfifo(path.c_str(), 0600) != 0) {
        const int error = errno;
        ::close(wake);
        return fail(errno_text(error));
    }
    live_paths.insert(path);
    return std::unique_ptr<AudioPipe>(new FifoPipe(std::move(path), wake));
}

}  // namespace platform
