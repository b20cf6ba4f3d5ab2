// The application's default window icon, taken from the icon group embedded in the executable
// (square PNG images of several sizes). Any thread; the configuration thread loads it once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "atrium/Config.h"

namespace atrium {

// One image of an icon group: its edge length in pixels and its PNG bytes.
struct IconImage {
    std::uint32_t size = 0;
    std::string_view png;
};

// The icon at `size` pixels (32 when size is below 1): the image of that size, else the smallest
// larger one scaled down, else the largest scaled up. Fails when the group is empty or the
// chosen image does not decode.
[[nodiscard]] Result<RgbaImage> icon_from_group(std::span<const IconImage> group, int size);

// The icon at the system's icon size (platform::system_icon_size). On failure writes the warn
// record "failed to load the default window icon from the application icon resource: {error}"
// and answers none.
[[nodiscard]] std::optional<RgbaImage> load_default_window_icon(std::span<const IconImage> group);

}  // namespace atrium
