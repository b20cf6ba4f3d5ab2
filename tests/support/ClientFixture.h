// A test fixture that starts the real client as a subprocess, with runtime and home folders of its
// own, and finds its main window under the virtual display. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/Subprocess.h"

namespace testing_support {

class ClientFixture : public ::testing::Test {
  protected:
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

    TempDir runtime_, home_;
};

}  // namespace testing_support
