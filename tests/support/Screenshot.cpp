/*
 * Reads the X display for tests: counting a window's pixels near a colour, copying the whole root
 * window, and moving the pointer. Each call opens its own display connection and closes it before
 * returning, so nothing is kept between calls.
 */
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
    // An unmapped or hidden window answers 0 without reading any image.
    if (XGetWindowAttributes(display, id, &attributes) && attributes.map_state == IsViewable) {
        if (XImage* image =
                XGetImage(display, id, 0, 0, static_cast<unsigned>(attributes.width),
                          static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
            for (int y = 0; y < image->height; ++y) {
                for (int x = 0; x < image->width; ++x) {
                    const unsigned long p = XGetPixel(image, x, y);
                    // The shifts take red from bits 16–23, green from bits 8–15 and blue from bits
                    // 0–7 of the pixel value, the layout of a 24-bit TrueColor visual.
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

std::vector<std::uint8_t> read_screen_bgra() {
    std::vector<std::uint8_t> out;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return out;
    const Window root = DefaultRootWindow(display);
    XWindowAttributes a;
    XImage* image = XGetWindowAttributes(display, root, &a)
                        ? XGetImage(display, root, 0, 0, unsigned(a.width), unsigned(a.height),
                                    AllPlanes, ZPixmap)
                        : nullptr;
    if (image) {
        // Each pixel is copied as its first three bytes in memory plus 0xFF. Rows step by
        // bytes_per_line, since a row may carry padding past width × 4 bytes.
        out.reserve(std::size_t(image->width) * image->height * 4);
        for (int y = 0; y < image->height; ++y) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(
                image->data + std::size_t(y) * image->bytes_per_line);
            for (int x = 0; x < image->width; ++x)
                out.insert(out.end(), {row[x * 4], row[x * 4 + 1], row[x * 4 + 2], 0xFF});
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return out;
}

ScreenPoint warp_pointer(ScreenPoint to) {
    ScreenPoint was;
    Display* display = XOpenDisplay(nullptr);
    // Without a display the point answered is (0, 0) and the pointer does not move.
    if (!display) return was;
    const Window root = DefaultRootWindow(display);
    Window root_return = None, child = None;
    int window_x = 0, window_y = 0;
    unsigned mask = 0;
    XQueryPointer(display, root, &root_return, &child, &was.x, &was.y, &window_x, &window_y, &mask);
    XWarpPointer(display, None, root, 0, 0, 0, 0, to.x, to.y);
    XSync(display, False);
    XCloseDisplay(display);
    return was;
}

}  // namespace testing_support
