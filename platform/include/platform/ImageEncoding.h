// Image encodings: PNG (through libspng) for capture previews, frame files, icons and page images,
// and Base64. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/Result.h"

namespace platform {

// Encodes width × height BGRA8 pixels with premultiplied alpha, rows packed, as a PNG of
// straight RGBA at 1 dot per inch.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> bgra,
                                                           std::uint32_t width,
                                                           std::uint32_t height);

// A decoded PNG: rows of 8-bit straight RGBA, packed.
struct PngPixels {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct PngDecodeOptions {
    std::uint32_t max_side = 0;   // 0: no limit; checked against the header before allocating
    std::uint64_t max_bytes = 0;  // of RGBA pixels; 0: no limit
    bool strict_crc =
        false;  // a bad checksum of an ancillary chunk fails too, not only of a critical one
};

// Why decoding failed; callers word the error for their own users.
struct PngDecodeError {
    enum class Kind { OutOfMemory, TooLarge, Invalid } kind = Kind::Invalid;
    std::string decoder_text;             // libspng's description (Invalid)
    std::uint32_t width = 0, height = 0;  // the header's size (TooLarge)
};

// Decodes a PNG of any colour type and depth into 8-bit RGBA, transparency chunks applied.
[[nodiscard]] tl::expected<PngPixels, PngDecodeError> decode_png(
    std::span<const std::uint8_t> png, const PngDecodeOptions& options = {});

// Base64 with the standard alphabet of RFC 4648, padded with "=", without line breaks.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace platform
