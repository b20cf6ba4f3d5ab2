// A test fixture that starts the real client as a subprocess, with runtime and home folders of its
// own, and finds its main window under the virtual display. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/Subprocess.h"

namespace testing_support {

class ClientFixture : public ::testing::Test {
  protected:
    // How long a client may take to show its main window on a busy virtual display.
    static constexpr std::chrono::milliseconds kStartLimit{30'000};

    // Starts the client with `env` ("NAME=value") added to the test's environment.
    std::unique_ptr<Subprocess> start_client(std::vector<std::string> env = {}) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime_.path());
        env.push_back("HOME=" + home_.path());
        return std::make_unique<Subprocess>(std::vector<std::string>{TAVRIX_BINARY}, env);
    }

    // The X window id of the visible top-level titled "Tavrix" of `pid`, or empty.
    static std::string main_window_of(int pid) {
        return shell("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                     " --name '^Tavrix$' 2>/dev/null | head -n1");
    }

    // Waits for the main window of `client` and answers its X id; empty, with a failure that
    // shows the client's standard error, when none shows within `limit` or the client ends first.
    static std::string wait_for_main(Subprocess& client,
                                     std::chrono::milliseconds limit = kStartLimit) {
        std::string id;
        EXPECT_TRUE(client.wait_while_running(
            [&] { return !(id = main_window_of(client.pid())).empty(); }, limit))
            << client.stderr_text();
        return id;
    }

    TempDir runtime_, home_;
};

}  // namespace testing_support
