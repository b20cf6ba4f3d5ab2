// Writing to a pipe whose reader may be gone without the process receiving SIGPIPE: the signal
// is blocked on the writing thread for the call, and one raised by it is taken back.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::linux_x11 {

// Runs `call`, one write to a pipe (write, vmsplice), with SIGPIPE blocked on this thread and a
// signal it raised taken back; answers what it answered, errno kept.
template <typename Call>
ssize_t without_sigpipe(Call call) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t n = call();
    const int saved = errno;
    if (n < 0 && saved == EPIPE) {
        // The signal went to this thread; take it back before unblocking it.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return n;
}

// The outcome of one write attempt: bytes written, or -1 with errno set.
inline ssize_t write_without_sigpipe(int fd, std::span<const std::uint8_t> bytes) {
    return without_sigpipe([&] { return ::write(fd, bytes.data(), bytes.size()); });
}

}  // namespace platform::linux_x11
