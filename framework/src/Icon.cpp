/*
 * Turns an application icon group of PNG images into one square RGBA image. It picks the image
 * that best matches the wanted size, decodes it, and resamples it by area when its dimensions
 * differ from that size. The default window icon uses the system's icon size, and on failure it
 * logs a warning and returns nothing.
 */
#include "atrium/Icon.h"

#include <algorithm>
#include <memory>

#include "atrium/Log.h"
#include "platform/ImageEncoding.h"
#include "platform/SystemMetrics.h"

namespace atrium {
namespace {

// Used when the requested size is zero or negative.
constexpr int kFallbackIconSize = 32;

Result<RgbaImage> decode_png(std::string_view png) {
    auto decoded = platform::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    if (!decoded) {
        if (decoded.error().kind == platform::PngDecodeError::Kind::OutOfMemory)
            return platform::fail("PNG decoder could not be created");
        return platform::fail("PNG image: " + decoded.error().decoder_text);
    }
    return RgbaImage{std::move(decoded->rgba), decoded->width, decoded->height};
}

// Resamples by area: each target pixel averages the source pixels it covers, weighted by the
// covered fraction, with colour premultiplied by alpha so transparent pixels add no dark fringe.
RgbaImage resample(const RgbaImage& src, std::uint32_t size) {
    RgbaImage out;
    out.width = out.height = size;
    out.rgba.resize(std::size_t(size) * size * 4);
    // Scale factors from target to source pixels. For example, a 48-pixel source resampled to 32
    // gives 1.5, so target pixel 1 covers source span 1.5 to 3.0.
    const double sx = double(src.width) / size, sy = double(src.height) / size;
    for (std::uint32_t y = 0; y < size; ++y) {
        const double y0 = y * sy, y1 = y0 + sy;
        for (std::uint32_t x = 0; x < size; ++x) {
            const double x0 = x * sx, x1 = x0 + sx;
            double acc[4] = {0, 0, 0, 0}, area = 0;
            for (auto yy = std::uint32_t(y0); yy < std::min<double>(src.height, y1); ++yy) {
                // Vertical overlap of source row yy with the target span; in that example row 1
                // contributes 0.5 and row 2 a full 1.0.
                const double wy = std::min<double>(yy + 1, y1) - std::max<double>(yy, y0);
                for (auto xx = std::uint32_t(x0); xx < std::min<double>(src.width, x1); ++xx) {
                    const double w = wy * (std::min<double>(xx + 1, x1) - std::max<double>(xx, x0));
                    const auto* p = &src.rgba[(std::size_t(yy) * src.width + xx) * 4];
                    const double a = p[3] / 255.0;
                    for (int c = 0; c < 3; ++c) acc[c] += w * p[c] * a;
                    acc[3] += w * p[3];
                    area += w;
                }
            }
            auto* q = &out.rgba[(std::size_t(y) * size + x) * 4];
            const double alpha = area > 0 ? acc[3] / area : 0;
            // Dividing the premultiplied sum by the average alpha undoes the premultiplication;
            // fully transparent results get black colour channels.
            for (int c = 0; c < 3; ++c)
                q[c] = alpha > 0 ? std::uint8_t(std::clamp(acc[c] / area / (alpha / 255.0) + 0.5,
                                                           0.0, 255.0))
                                 : 0;
            q[3] = std::uint8_t(std::clamp(alpha + 0.5, 0.0, 255.0));
        }
    }
    return out;
}

}  // namespace

Result<RgbaImage> icon_from_group(std::span<const IconImage> group, int size) {
    if (group.empty()) return platform::fail("the icon group holds no image");
    const auto want = static_cast<std::uint32_t>(size < 1 ? kFallbackIconSize : size);
    const IconImage* best = nullptr;
    for (const auto& image : group) {
        if (image.size == want) {
            best = &image;
            break;
        }
        // An exact size stops the search. Otherwise the smallest image larger than wanted is
        // chosen, and the largest smaller one only when none is larger. For want 32 and sizes 16,
        // 24, 48, 64 the choice is 48.
        if (image.size > want && (!best || best->size < want || image.size < best->size))
            best = &image;
        if (image.size < want && (!best || (best->size < want && image.size > best->size)))
            best = &image;
    }
    // best is never null here: the group is not empty, and every image is equal to, above or below
    // want, so one branch always sets it.
    auto decoded = decode_png(best->png);
    if (!decoded) return decoded;
    if (decoded->width == want && decoded->height == want) return decoded;
    return resample(*decoded, want);
}

std::optional<RgbaImage> load_default_window_icon(std::span<const IconImage> group) {
    auto icon = icon_from_group(group, platform::system_icon_size());
    if (icon) return std::move(*icon);
    log::warn("atrium::icon",
              "failed to load the default window icon from the application icon resource: " +
                  icon.error().text);
    return std::nullopt;
}

}  // namespace atrium
