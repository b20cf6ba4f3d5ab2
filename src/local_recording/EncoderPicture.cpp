/*
 * Turns captured BGRA frames into the encoder's raw pictures, either BGRA or planar I420.
 * picture_size and file_picture_size fix the picture's dimensions (even sides for I420, a pixel
 * cap for the file), and fitted_rect places the frame inside that picture with its aspect ratio
 * kept. fitted_encoder_picture scales into that rect with libyuv over black bars, or hands off to
 * encoder_picture's direct copy or conversion when the frame already has the picture's size. The
 * out and scratch buffers are passed in and resized here, so a caller can reuse them from frame to
 * frame.
 */
#include "local_recording/EncoderPicture.h"

#include <fmt/format.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace app_lib::local_recording {

using platform::RawVideoFormat;
using platform::Result;

// I420 halves chroma both ways, so odd sides lose one pixel: 1921x1081 becomes 1920x1080. Only a
// resulting zero side fails, which for I420 also catches a 1-pixel side.
Result<PictureSize> picture_size(RawVideoFormat format, std::uint32_t width, std::uint32_t height) {
    PictureSize size{width, height};
    if (format == RawVideoFormat::I420) size = {width & ~1u, height & ~1u};
    if (size.width == 0 || size.height == 0)
        return platform::fail(fmt::format(
            "источник {}x{} слишком мал для записи: нужно хотя бы {}x{} пикселей", width, height,
            format == RawVideoFormat::I420 ? 2 : 1, format == RawVideoFormat::I420 ? 2 : 1));
    return size;
}

std::size_t picture_bytes(RawVideoFormat format, PictureSize size) {
    const std::size_t pixels = std::size_t(size.width) * size.height;
    // I420 is a full-size luma plane plus two quarter-size chroma planes: 1920x1080 gives 2073600
    // + 1036800 = 3110400 bytes.
    return format == RawVideoFormat::Bgra ? pixels * 4 : pixels + pixels / 2;
}

Result<PictureSize> file_picture_size(RawVideoFormat format, std::uint32_t width,
                                      std::uint32_t height, std::uint64_t max_pixels) {
    auto own = picture_size(format, width, height);
    if (!own) return own;
    // The cap is compared with the source's own pixel count, not the trimmed size.
    const std::uint64_t pixels = std::uint64_t(width) * height;
    if (pixels <= max_pixels) return own;
    // Both sides scale by the square root of the area ratio, so the area falls to about max_pixels
    // with the aspect kept. 3840x2160 with a cap of 2073600 gives factor 0.5 and 1920x1080.
    const double factor = std::sqrt(double(max_pixels) / double(pixels));
    auto side = [&](std::uint32_t length) {
        auto scaled = static_cast<std::uint32_t>(std::floor(length * factor));
        if (format == RawVideoFormat::I420) scaled &= ~1u;
        // Each scaled side is at least 2, even for a very narrow source.
        return std::max<std::uint32_t>(scaled, 2);
    };
    return PictureSize{side(width), side(height)};
}

FittedRect fitted_rect(RawVideoFormat format, PictureSize size, std::uint32_t width,
                       std::uint32_t height) {
    const std::uint32_t step = format == RawVideoFormat::I420 ? 2 : 1;
    // The side that limits the scale is the picture's own; the other is rounded to the nearest.
    std::uint64_t fit_width = size.width, fit_height = size.height;
    // Aspect ratios are compared by cross-multiplying: a frame relatively wider than the picture
    // fills its width and gets a proportional height, otherwise it fills the height. The doubled
    // numerator plus one denominator gives round-to-nearest; 1000x500 into 640x480 gives height
    // (640000 + 1000) / 2000 = 320.
    if (std::uint64_t(width) * size.height > std::uint64_t(height) * size.width)
        fit_height = (std::uint64_t(height) * size.width * 2 + width) / (std::uint64_t(width) * 2);
    else
        fit_width = (std::uint64_t(width) * size.height * 2 + height) / (std::uint64_t(height) * 2);
    // Each side is clamped to the picture side, trimmed down to a multiple of the step and kept at
    // least one step, so I420 rects have even sides.
    auto even = [&](std::uint64_t length, std::uint32_t limit) {
        auto fitted = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, limit));
        fitted -= fitted % step;
        return std::max(fitted, step);
    };
    FittedRect rect;
    rect.width = even(fit_width, size.width);
    rect.height = even(fit_height, size.height);
    // The rect is centred, then its offsets are trimmed to even for I420; continuing the example,
    // x = 0 and y = (480 - 320) / 2 = 80.
    rect.x = (size.width - rect.width) / 2;
    rect.y = (size.height - rect.height) / 2;
    rect.x -= rect.x % step;
    rect.y -= rect.y % step;
    return rect;
}

Result<void> fitted_encoder_picture(const platform::Frame& frame, RawVideoFormat format,
                                    PictureSize size, PictureBytes& out, PictureBytes& scratch) {
    // A frame whose own picture size already equals the target is converted directly, with no
    // scaling or bars.
    if (auto own = picture_size(format, frame.width(), frame.height()); own && *own == size)
        return encoder_picture(frame, format, out);
    if (frame.width() == 0 || frame.height() == 0)
        return platform::fail(fmt::format("кадр {}x{} пуст", frame.width(), frame.height()));
    auto rows = platform::frame_rows(frame);
    if (!rows) return tl::unexpected(rows.error());
    const FittedRect rect = fitted_rect(format, size, frame.width(), frame.height());
    // Bars are painted only when the rect leaves part of the picture uncovered; otherwise the
    // scaled image writes every byte of out.
    const bool bars = rect.width != size.width || rect.height != size.height;
    out.resize(picture_bytes(format, size));
    auto failed = [&] {
        return platform::fail(fmt::format("не удалось вписать кадр {}x{} в {}x{}", frame.width(),
                                          frame.height(), size.width, size.height));
    };
    if (format == RawVideoFormat::Bgra) {
        const int pitch = static_cast<int>(size.width) * 4;
        // 0xFF000000u is opaque black: alpha in the top byte and all colour bytes zero.
        if (bars && libyuv::ARGBRect(out.data(), pitch, 0, 0, static_cast<int>(size.width),
                                     static_cast<int>(size.height), 0xFF000000u) != 0)
            return failed();
        // The top-left of the rect inside the full picture; scaling writes with the picture's
        // pitch, so the bars around it stay as painted.
        std::uint8_t* at = out.data() + std::size_t(rect.y) * pitch + std::size_t(rect.x) * 4;
        if (libyuv::ARGBScale(rows->mapping.data(), static_cast<int>(rows->row_pitch),
                              static_cast<int>(frame.width()), static_cast<int>(frame.height()), at,
                              pitch, static_cast<int>(rect.width), static_cast<int>(rect.height),
                              libyuv::kFilterBox) != 0)
            return failed();
        return {};
    }
    // Scaled as BGRA first, then converted into its place among the I420 planes.
    const int scaled_pitch = static_cast<int>(rect.width) * 4;
    // scratch holds the scaled rect as tightly packed BGRA until it is converted.
    scratch.resize(std::size_t(scaled_pitch) * rect.height);
    if (libyuv::ARGBScale(rows->mapping.data(), static_cast<int>(rows->row_pitch),
                          static_cast<int>(frame.width()), static_cast<int>(frame.height()),
                          scratch.data(), scaled_pitch, static_cast<int>(rect.width),
                          static_cast<int>(rect.height), libyuv::kFilterBox) != 0)
        return failed();
    const std::size_t luma = std::size_t(size.width) * size.height;
    const int y_pitch = static_cast<int>(size.width);
    // The chroma planes have half the luma pitch and half the rows, which holds exactly because
    // I420 sizes are even.
    const int uv_pitch = y_pitch / 2;
    std::uint8_t* y = out.data();
    std::uint8_t* u = y + luma;
    std::uint8_t* v = u + luma / 4;
    // Black in BT.601 limited range.
    if (bars &&
        libyuv::I420Rect(y, y_pitch, u, uv_pitch, v, uv_pitch, 0, 0, static_cast<int>(size.width),
                         static_cast<int>(size.height), 16, 128, 128) != 0)
        return failed();
    // The rect's chroma offset is half its luma offset in each direction; the even x and y from
    // fitted_rect make this exact.
    const std::size_t uv_at = std::size_t(rect.y / 2) * uv_pitch + rect.x / 2;
    if (libyuv::ARGBToI420(scratch.data(), scaled_pitch, y + std::size_t(rect.y) * y_pitch + rect.x,
                           y_pitch, u + uv_at, uv_pitch, v + uv_at, uv_pitch,
                           static_cast<int>(rect.width), static_cast<int>(rect.height)) != 0)
        return failed();
    return {};
}

Result<void> encoder_picture(const platform::Frame& frame, RawVideoFormat format,
                             PictureBytes& out) {
    auto size = picture_size(format, frame.width(), frame.height());
    if (!size) return tl::unexpected(size.error());
    if (format == RawVideoFormat::Bgra) {
        auto pixels = platform::frame_pixels(frame);
        if (!pixels) return tl::unexpected(pixels.error());
        // BGRA is copied byte for byte as frame_pixels returns it.
        out.assign(pixels->begin(), pixels->end());
        return {};
    }
    auto rows = platform::frame_rows(frame);
    if (!rows) return tl::unexpected(rows.error());
    // For an odd-sized frame only the trimmed even area is converted, so the frame's last column
    // or row is left out.
    const std::size_t luma = std::size_t(size->width) * size->height;
    const std::uint32_t chroma_width = size->width / 2;
    out.resize(picture_bytes(format, *size));
    std::uint8_t* y = out.data();
    std::uint8_t* u = y + luma;
    std::uint8_t* v = u + luma / 4;
    // libyuv's "ARGB" is B, G, R, A in memory: the captured byte order.
    if (libyuv::ARGBToI420(rows->mapping.data(), static_cast<int>(rows->row_pitch), y,
                           static_cast<int>(size->width), u, static_cast<int>(chroma_width), v,
                           static_cast<int>(chroma_width), static_cast<int>(size->width),
                           static_cast<int>(size->height)) != 0)
        return platform::fail(fmt::format("не удалось преобразовать кадр {}x{} в I420",
                                          frame.width(), frame.height()));
    return {};
}

}  // namespace app_lib::local_recording
