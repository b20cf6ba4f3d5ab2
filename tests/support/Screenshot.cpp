#include "support/Screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace testing_support {

long count_window_pixels(unsigned long id, Colour colour, int tolerance) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    long count = 0;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, id, &attributes) && attributes.map_state == IsViewable) {
        if (XImage* image =
                XGetImage(display, id, 0, 0, static_cast<unsigned>(attributes.width),
                          static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
            for (int y = 0; y < image->height; ++y) {
                for (int x = 0; x < image->width; ++x) {
                    const unsigned long p = XGetPixel(image, x, y);
                    const int r = int((p & image->red_mask) >> 16),
                              g = int((p & image->green_mask) >> 8), b = int(p & image->blue_mask);
                    if (std::abs(r - colour.r) <= tolerance &&
                        std::abs(g - colour.g) <= tolerance && std::abs(b - colour.b) <= tolerance)
                        ++count;
                }
            }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return count;
}

}  // namespace testing_support
