#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "ProcStat.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// How long the children have to end after they are asked to, and then after they are killed.
constexpr auto kChildrenEndLimit = 2s;
constexpr auto kChildrenKillLimit = 1s;
constexpr auto kChildrenPollInterval = 10ms;

// The processes whose parent is this one.
std::vector<pid_t> child_processes() {
    std::vector<pid_t> children;
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        std::uint32_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || end != name.data() + name.size()) continue;
        if (auto stat = linux_x11::read_proc_stat(pid); stat && stat->parent == self)
            children.push_back(static_cast<pid_t>(pid));
    }
    return children;
}

// Reaps every child that has ended and waits, up to `limit`, for the others; answers whether
// none is left.
bool reap_children_within(std::chrono::nanoseconds limit) {
    auto& clock = steady_clock();
    const auto deadline = clock.now() + limit;
    for (;;) {
        const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
        if (reaped < 0) return true;  // ECHILD: no child left
        if (clock.now() >= deadline) return false;
        clock.sleep_for(kChildrenPollInterval);
    }
}

void signal_children(int signal) {
    for (pid_t child : child_processes()) (void)::kill(child, signal);
}

// The children left at a restart are the web engine's (its network and web processes, their
// sandbox and bus proxy): the orderly end has finished the recording's encoder, and programs
// opened through the desktop are not children of ours. Left running or unreaped, they would
// stay under the new image as zombies, which it never waits for.
void end_children() {
    signal_children(SIGTERM);
    if (reap_children_within(kChildrenEndLimit)) return;
    signal_children(SIGKILL);
    (void)reap_children_within(kChildrenKillLimit);
}

}  // namespace

Error replace_process(const std::string& executable, const std::vector<std::string>& args) {
    // A program that cannot be run leaves the process as it is, its children included.
    if (::access(executable.c_str(), X_OK) != 0)
        return Error(errno_text("execv", executable, errno));
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Descriptors opened without close-on-exec (by libraries) must not leak into the new image.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        return Error(errno_text("close_range", "", errno));
    const auto env = user_environment();
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    end_children();
    ::execve(executable.c_str(), argv.data(), envp.data());
    return Error(errno_text("execv", executable, errno));
}

}  // namespace platform
