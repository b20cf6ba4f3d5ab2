// Image encodings used for capture previews and frame files: PNG (through libspng) and Base64.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace platform {

// Encodes width × height BGRA8 pixels with premultiplied alpha, rows packed, as a PNG of
// straight RGBA at 1 dot per inch.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                           std::uint32_t height);

// Base64 with the standard alphabet of RFC 4648, padded with "=", without line breaks.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace platform
