// Reading what a window shows on the display, for tests of what a page painted.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct Colour {
    int r = 0, g = 0, b = 0;
};

// Pixels of the X window `id` within `tolerance` of `colour` in every channel; 0 when the window
// is not viewable or cannot be read.
long count_window_pixels(unsigned long id, Colour colour, int tolerance = 8);

// The whole screen as a plain read of the root window gives it: packed BGRA rows with the
// fourth byte set to 0xFF; empty when there is no display.
std::vector<std::uint8_t> read_screen_bgra();

struct ScreenPoint {
    int x = 0, y = 0;
};

// Moves the pointer to `to` on the screen and waits until the server has done it; answers where
// it was, for the test to put it back (a pointer left over a window shows in later captures).
ScreenPoint warp_pointer(ScreenPoint to);

}  // namespace testing_support
