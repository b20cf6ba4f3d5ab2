// Other programs' windows on the test display, as a user's desktop has them: `n` plain 400x300
// windows of the capture_test_windows helper, spread over the screen right of the client's own
// window at the top left, and one hidden window that carries the capture exclusion mark (as the
// client's prewarmed overlay windows do). Used by the capture tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Subprocess.h"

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
        std::vector<std::string> args{helper, "--ready", ready_.path() + "/ready"};
        for (auto& a : other_windows_args(n)) args.push_back(std::move(a));
        process_ = std::make_unique<Subprocess>(std::move(args));
        ready_ok_ = process_->wait_while_running(
            [&] { return std::filesystem::exists(ready_.path() + "/ready"); },
            std::chrono::seconds(20));
        // The window manager publishes its client list.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    [[nodiscard]] bool ready() const { return ready_ok_; }

  private:
    TempDir ready_;                        // removed after the helper is killed
    std::unique_ptr<Subprocess> process_;  // killed, with its windows, on destruction
    bool ready_ok_ = false;
};

}  // namespace testing_support
