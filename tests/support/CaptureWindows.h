// Windows of known colours on the test display, made by the capture_test_windows helper
// process, and checks of the pixels that captures of them give back. Integration tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Png.h"
#include "support/Subprocess.h"

namespace testing_support {

// The helper process with its windows (arguments as capture_test_windows takes them); ready
// once every window is mapped. With "--split-monitors" the screen is two monitors until kill().
class TestWindows {
  public:
    explicit TestWindows(std::vector<std::string> args);
    ~TestWindows() { kill(); }
    [[nodiscard]] bool ready() const { return ready_ok_; }
    [[nodiscard]] int pid() const { return process_->pid(); }
    // Ends the helper: its windows are destroyed and the split monitors removed.
    void kill();

  private:
    bool split_;
    TempDir ready_;
    std::unique_ptr<Subprocess> process_;
    bool ready_ok_ = false;
};

// Every pixel of the image, or of the rectangle [x0, x1) × [y0, y1), has `colour` (0xRRGGBBAA).
::testing::AssertionResult filled_with(const DecodedImage& image, std::uint32_t colour,
                                       std::uint32_t x0 = 0, std::uint32_t y0 = 0,
                                       std::uint32_t x1 = 0, std::uint32_t y1 = 0);

// The thumbnails of the split-screen scene: a red 400x300 window at (100, 100) on the left
// monitor and a blue 300x200 window at (1200, 600) on the right, titled `red` and `blue`; the
// monitors keep their fallback titles "Монитор 1" and "Монитор 2".
void expect_split_screen_thumbnails(const std::map<std::string, DecodedImage>& thumbnails,
                                    const std::string& red, const std::string& blue);

}  // namespace testing_support
