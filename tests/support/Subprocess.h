// Starting the client (or any program) from a test and waiting for it with a limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class Subprocess {
  public:
    // Starts argv[0] with argv and the current environment plus `env` ("NAME=value").
    // Standard error goes to a file that stderr_text() reads.
    Subprocess(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~Subprocess();  // kills the process when it still runs

    // Waits up to `limit` for the exit; answers the exit code, or none when still running
    // (or ended by a signal).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    // Polls `condition` every 50 ms until it holds, the process ends or `limit` has passed;
    // answers whether it held. A process that fails at its start ends the wait at once.
    template <typename F>
    bool wait_while_running(F condition, std::chrono::milliseconds limit);
    bool running();
    void kill_now();
    // Sends `signal` to the process alone (not its group), as a session or `kill` would.
    void send_signal(int signal);
    [[nodiscard]] int pid() const { return pid_; }
    [[nodiscard]] std::string stderr_text() const;

  private:
    int pid_ = -1;
    bool reaped_ = false;
    std::optional<int> code_;
    std::string stderr_path_;
};

// Runs a shell command and answers its standard output (trailing new line removed).
std::string shell(const std::string& command);

// Polls `condition` every 50 ms until it holds or `limit` has passed.
template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct timespec ts {
            0, 50'000'000
        };
        nanosleep(&ts, nullptr);
    }
    return true;
}

template <typename F>
bool Subprocess::wait_while_running(F condition, std::chrono::milliseconds limit) {
    bool held = false;
    wait_until([&] { return (held = condition()) || !running(); }, limit);
    return held;
}

// A fresh private directory under /tmp, removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace testing_support
