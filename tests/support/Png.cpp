/*
 * Turns what the capture code produces back into RGBA pixels: PNG bytes, a file read whole, or a
 * base64 PNG data URL. Each path ends in platform::decode_png, and any failure on the way answers
 * no image.
 */
#include "support/Png.h"

#include <fstream>
#include <iterator>

#include "platform/ImageEncoding.h"

namespace testing_support {

std::uint32_t DecodedImage::at(std::uint32_t x, std::uint32_t y) const {
    // Rows are packed at 4 bytes a pixel, so pixel (3, 2) of a 10-wide image starts at byte (2 ×
    // 10 + 3) × 4 = 92.
    const std::uint8_t* p = rgba.data() + (std::size_t(y) * width + x) * 4;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
}

std::optional<DecodedImage> decode_png(const std::vector<std::uint8_t>& png) {
    auto decoded = platform::decode_png(png);
    if (!decoded) return std::nullopt;
    return DecodedImage{decoded->width, decoded->height, std::move(decoded->rgba)};
}

std::optional<DecodedImage> decode_png_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    return decode_png(bytes);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Padding is required, so the length must be a multiple of 4; empty text gives an empty
    // vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            // '=' counts only in the third or fourth place of the last group. It still shifts v so
            // the real bits stay on top, and any alphabet character after it fails the pad check
            // below.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            auto pos = kAlphabet.find(c);
            if (pos == std::string_view::npos || pad > 0) return std::nullopt;
            v = (v << 6) | std::uint32_t(pos);
        }
        out.push_back(std::uint8_t(v >> 16));
        // One '=' drops the group's last byte; two drop the last two.
        if (pad < 2) out.push_back(std::uint8_t(v >> 8));
        if (pad < 1) out.push_back(std::uint8_t(v));
    }
    return out;
}

std::optional<DecodedImage> decode_png_data_url(std::string_view url) {
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    if (!url.starts_with(kPrefix)) return std::nullopt;
    auto bytes = base64_decode(url.substr(kPrefix.size()));
    if (!bytes) return std::nullopt;
    return decode_png(*bytes);
}

}  // namespace testing_support
