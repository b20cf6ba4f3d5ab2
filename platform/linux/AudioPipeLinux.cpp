#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "QuietWrite.h"
#include "platform/AudioPipe.h"
#include "platform/KnownFolders.h"

namespace platform {
namespace {

// How often the writer tries to open the FIFO while no reader has opened it. A reader blocked
// in its own open() waits at most this long.
constexpr std::chrono::milliseconds kReaderPoll{2};

std::string errno_text(int error) {
    return std::strerror(error);
}

// The client's private folder for its pipes: "tavrix" in the runtime folder (else
// "tavrix-<uid>" in the temporary folder), created 0700 and refused when another user owns it
// or others may enter it.
Result<std::string> private_pipe_folder() {
    std::string dir;
    if (auto runtime = known_folder(KnownFolder::Runtime)) {
        dir = *runtime + "/tavrix";
    } else {
        auto temp = known_folder(KnownFolder::Temp);
        if (!temp) return tl::unexpected(temp.error());
        dir = *temp + "/tavrix-" + std::to_string(::getuid());
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(dir + ": " + errno_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(dir + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(dir + ": not a private folder of this user");
    return dir;
}

class FifoPipe final : public AudioPipe {
  public:
    FifoPipe(std::string path, int wake) : path_(std::move(path)), wake_(wake) {}
    ~FifoPipe() override {
        close();
        ::close(wake_);
    }

    const std::string& path() const override { return path_; }

    Result<void> wait_for_reader() override {
        for (;;) {
            if (cancelled_.load()) return fail("operation cancelled");
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fd_.store(fd);
                handle_.store(static_cast<std::uint64_t>(fd));
                return {};
            }
            if (errno != ENXIO && errno != EINTR) return fail(errno_text(errno));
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
        std::call_once(unlinked_, [&] { ::unlink(path_.c_str()); });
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
    auto dir = private_pipe_folder();
    if (!dir) return tl::unexpected(dir.error());
    std::string path = *dir + "/" + name;
    // mkfifo fails with EEXIST while the path is taken: the first instance wins.
    if (::mkfifo(path.c_str(), 0600) != 0) return fail(errno_text(errno));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail(errno_text(error));
    }
    return std::unique_ptr<AudioPipe>(new FifoPipe(std::move(path), wake));
}

}  // namespace platform
