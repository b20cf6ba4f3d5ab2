// Reading what a window shows on the display, for tests of what a page painted.
#pragma once

namespace testing_support {

struct Colour {
    int r = 0, g = 0, b = 0;
};

// Pixels of the X window `id` within `tolerance` of `colour` in every channel; 0 when the window
// is not viewable or cannot be read.
long count_window_pixels(unsigned long id, Colour colour, int tolerance = 8);

}  // namespace testing_support
