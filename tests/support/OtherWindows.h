// Other programs' windows on the test display, as a user's desktop has them: `n` plain 400x300
// windows of the capture_test_windows helper, spread over the screen right of the client's own
// window at the top left, and one hidden window that carries the capture exclusion mark (as the
// client's prewarmed overlay windows do). Used by the capture tests and benchmarks.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The helper's arguments for `n` windows and the hidden marked one.
inline std::vector<std::string> other_windows_args(int n) {
    std::vector<std::string> args;
    for (int i = 1; i <= n; ++i) {
        char colour[8], geometry[32];
        std::snprintf(colour, sizeof colour, "%02x%02x%02x", (i * 37) % 256, (i * 91) % 256,
                      (i * 53) % 256);
        std::snprintf(geometry, sizeof geometry, "400x300+%d+%d", 600 + (i * 97) % 1100,
                      50 + (i * 61) % 700);
        args.insert(args.end(), {"--window", "Other " + std::to_string(i), colour, geometry});
    }
    args.insert(args.end(), {"--hidden-excluded-window", "Own Overlay", "000000", "400x300+0+0"});
    return args;
}

// The helper process with those windows, until destroyed. ready() once every window is mapped.
class OtherWindows {
  public:
    OtherWindows(const std::string& helper, int n) {
        char dir[] = "/tmp/other-windows-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        std::vector<std::string> args{helper, "--ready", dir_ + "/ready"};
        for (auto& a : other_windows_args(n)) args.push_back(std::move(a));
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        using namespace std::chrono_literals;
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < limit &&
               !std::filesystem::exists(dir_ + "/ready"))
            std::this_thread::sleep_for(20ms);
        ready_ = pid_ > 0 && std::filesystem::exists(dir_ + "/ready");
        std::this_thread::sleep_for(300ms);  // the window manager publishes its client list
    }
    ~OtherWindows() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    OtherWindows(const OtherWindows&) = delete;
    OtherWindows& operator=(const OtherWindows&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace testing_support
