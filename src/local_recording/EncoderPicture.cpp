#include "local_recording/EncoderPicture.h"

#include <fmt/format.h>
#include <libyuv/convert.h>

namespace app_lib::local_recording {

using platform::RawVideoFormat;
using platform::Result;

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
    return format == RawVideoFormat::Bgra ? pixels * 4 : pixels + pixels / 2;
}

Result<void> encoder_picture(const platform::Frame& frame, RawVideoFormat format,
                             PictureBytes& out) {
    auto size = picture_size(format, frame.width(), frame.height());
    if (!size) return tl::unexpected(size.error());
    if (format == RawVideoFormat::Bgra) {
        auto pixels = platform::frame_pixels(frame);
        if (!pixels) return tl::unexpected(pixels.error());
        out.assign(pixels->begin(), pixels->end());
        return {};
    }
    auto rows = platform::frame_rows(frame);
    if (!rows) return tl::unexpected(rows.error());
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
