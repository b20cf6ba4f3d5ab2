// Reading back what the capture code writes: PNG files and data URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct DecodedImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // straight alpha, rows packed
    // The pixel at (x, y) as 0xRRGGBBAA.
    [[nodiscard]] std::uint32_t at(std::uint32_t x, std::uint32_t y) const;
};

std::optional<DecodedImage> decode_png(const std::vector<std::uint8_t>& png);
std::optional<DecodedImage> decode_png_file(const std::string& path);
// RFC 4648 Base64 with padding; none on any other character or a bad length.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The PNG inside "data:image/png;base64,..."; none when the URL is not of that form.
std::optional<DecodedImage> decode_png_data_url(std::string_view url);

}  // namespace testing_support
