// The largest embedded asset's stand-in, shared by the asset benchmarks: model-like bytes of the
// real model's size and their Brotli stream as the build stores it.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace bench {

inline constexpr std::size_t kModelBytes = 16'246'896;

// Little-endian floats with the upper half from a narrow normal distribution, one byte of noise
// and one zero byte, which compresses about as well as a real network's weights (a little under
// 0.6 of the size).
inline std::string model_bytes() {
    std::mt19937 random(11);
    std::normal_distribution<float> weight(0.0f, 0.05f);
    std::string out(kModelBytes, '\0');
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
        float w = weight(random);
        std::uint32_t bits;
        std::memcpy(&bits, &w, 4);
        bits = (bits & 0xFFFF0000u) | (random() & 0xFFu);
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

// One Brotli stream of `content` at the quality and 22-bit window of the build's table.
inline std::string compress(const std::string& content) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, content.size(),
                          reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

}  // namespace bench
