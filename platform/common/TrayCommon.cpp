/*
 * Checks a tray icon's RGBA buffer before use: both sides must be nonzero and the size exactly
 * four bytes per pixel.
 */
#include <fmt/format.h>

#include "platform/Tray.h"

namespace platform {

Result<void> check_tray_icon(const TrayOptions& options) {
    if (options.icon_width == 0 || options.icon_height == 0)
        return fail("tray icon image is empty");
    // Widened to size_t before multiplying; a 16x16 icon needs 1024 bytes.
    const auto expected = std::size_t{options.icon_width} * options.icon_height * 4;
    if (options.icon_rgba.size() != expected)
        return fail(fmt::format("tray icon image of {}x{} needs {} bytes, got {}",
                                options.icon_width, options.icon_height, expected,
                                options.icon_rgba.size()));
    return {};
}

}  // namespace platform
