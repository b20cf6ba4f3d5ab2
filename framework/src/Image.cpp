#include "atrium/Image.h"

#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <memory>

namespace atrium {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < sizeof kSignature ||
        !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
        return platform::fail("unsupported image format: expected PNG");

    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) return platform::fail("invalid PNG: out of memory");
    auto failed = [](int code) {
        return platform::fail(std::string("invalid PNG: ") + spng_strerror(code));
    };
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    if (int r = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return failed(r);
    spng_ihdr ihdr{};
    if (int r = spng_get_ihdr(ctx.get(), &ihdr)) return failed(r);
    std::uint64_t size = std::uint64_t(ihdr.width) * ihdr.height * 4;
    if (ihdr.width > kMaxImageSide || ihdr.height > kMaxImageSide || size > kMaxImageBytes)
        return platform::fail(fmt::format("image too large ({}x{})", ihdr.width, ihdr.height));
    std::size_t length = 0;
    if (int r = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &length)) return failed(r);
    RgbaImage image;
    image.width = ihdr.width;
    image.height = ihdr.height;
    image.rgba.resize(length);
    if (int r = spng_decode_image(ctx.get(), image.rgba.data(), length, SPNG_FMT_RGBA8,
                                  SPNG_DECODE_TRNS))
        return failed(r);
    return image;
}

}  // namespace atrium
