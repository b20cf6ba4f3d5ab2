/*
 * Starts the helper that draws windows of known colours, waits for its ready file, and checks
 * decoded captures pixel by pixel; expect_split_screen_thumbnails builds on filled_with, and a
 * TestWindows made with --split-monitors undoes the split when killed or destroyed.
 */
#include "support/CaptureWindows.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

namespace testing_support {

using namespace std::chrono_literals;

// split_ is read from the arguments as given, before the helper's path and the --ready pair are
// put in front of them.
TestWindows::TestWindows(std::vector<std::string> args)
    : split_(std::find(args.begin(), args.end(), "--split-monitors") != args.end()) {
    args.insert(args.begin(), {CAPTURE_TEST_WINDOWS, "--ready", ready_.path() + "/ready"});
    process_ = std::make_unique<Subprocess>(args);
    // The helper writes the ready file once its windows are mapped; ready_ok_ stays false when it
    // has not appeared within 10 s.
    ready_ok_ = wait_until([&] { return std::filesystem::exists(ready_.path() + "/ready"); }, 10s);
    // Give the window manager a moment to publish its client list.
    std::this_thread::sleep_for(300ms);
}

void TestWindows::kill() {
    process_->kill_now();
    // std::exchange clears split_, so the monitors are removed only once, even though the
    // destructor calls kill() again after an explicit kill().
    if (std::exchange(split_, false))
        Subprocess({CAPTURE_TEST_WINDOWS, "--remove-monitors"}).wait_for_exit(10s);
}

::testing::AssertionResult filled_with(const DecodedImage& image, std::uint32_t colour,
                                       std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                                       std::uint32_t y1) {
    // An x1 of 0 selects the whole image and replaces y1 as well, whatever y1 was passed.
    if (x1 == 0) x1 = image.width, y1 = image.height;
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x)
            if (image.at(x, y) != colour)
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is " << std::hex << image.at(x, y);
    return ::testing::AssertionSuccess();
}

void expect_split_screen_thumbnails(const std::map<std::string, DecodedImage>& thumbnails,
                                    const std::string& red, const std::string& blue) {
    constexpr std::uint32_t kRed = 0xFF0000FF, kBlue = 0x0000FFFF;
    auto image = [&](const std::string& title) {
        auto it = thumbnails.find(title);
        // A missing title gives an empty image: filled_with then passes with no pixels to check,
        // and the size check beside it is what fails.
        return it == thumbnails.end() ? DecodedImage{} : it->second;
    };
    const auto r = image(red);
    EXPECT_EQ(std::pair(r.width, r.height), std::pair(320u, 240u));
    EXPECT_TRUE(filled_with(r, kRed));
    const auto b = image(blue);
    EXPECT_EQ(std::pair(b.width, b.height), std::pair(300u, 200u));
    EXPECT_TRUE(filled_with(b, kBlue));
    // Each 960x1080 half, at a third of its size, holds its window.
    const auto left = image("Монитор 1");
    EXPECT_EQ(std::pair(left.width, left.height), std::pair(320u, 360u));
    // The red window at (100,100), 400x300, spans about (33,33) to (167,133) at a third, so this
    // rectangle lies inside it.
    EXPECT_TRUE(filled_with(left, kRed, 60, 60, 150, 120));
    const auto right = image("Монитор 2");
    EXPECT_EQ(std::pair(right.width, right.height), std::pair(320u, 360u));
    // The blue window at (1200,600) sits at (240,600) within the right half; at a third that is
    // about (80,200) to (180,267).
    EXPECT_TRUE(filled_with(right, kBlue, 100, 220, 160, 250));
}

}  // namespace testing_support
