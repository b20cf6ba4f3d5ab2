/*
 * Decodes PNG bytes into RGBA after checking the eight-byte PNG signature. Decoding runs with side
 * and byte limits and strict CRC checking, and each decoder failure kind is turned into its own
 * error message.
 */
#include "atrium/Image.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/ImageEncoding.h"

namespace atrium {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Input shorter than the signature, or not starting with it, is refused before the decoder
    // runs.
    if (bytes.size() < sizeof kSignature ||
        !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
        return platform::fail("unsupported image format: expected PNG");

    auto decoded = platform::decode_png(
        bytes, {.max_side = kMaxImageSide, .max_bytes = kMaxImageBytes, .strict_crc = true});
    if (!decoded) {
        const auto& e = decoded.error();
        switch (e.kind) {
            case platform::PngDecodeError::Kind::OutOfMemory:
                return platform::fail("invalid PNG: out of memory");
            case platform::PngDecodeError::Kind::TooLarge:
                return platform::fail(fmt::format("image too large ({}x{})", e.width, e.height));
            // Invalid falls out of the switch to report the decoder's own text.
            case platform::PngDecodeError::Kind::Invalid:
                break;
        }
        return platform::fail("invalid PNG: " + e.decoder_text);
    }
    return RgbaImage{std::move(decoded->rgba), decoded->width, decoded->height};
}

}  // namespace atrium
