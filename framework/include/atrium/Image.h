// Images that pages create and hold by resource id ("plugin:image|..."), and the PNG decoder
// behind them. Any thread.
#pragma once

#include <cstdint>
#include <span>

#include "atrium/Config.h"
#include "atrium/Resources.h"

namespace atrium {

// Larger images are refused rather than allocated.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImageBytes = 256ull << 20;  // of RGBA pixels

class Image final : public Resource {
  public:
    explicit Image(RgbaImage rgba) : rgba_(std::move(rgba)) {}
    [[nodiscard]] const RgbaImage& rgba() const { return rgba_; }

  private:
    const RgbaImage rgba_;
};

// Decodes a PNG of any colour type and depth into 8-bit RGBA. Fails with "unsupported image
// format: expected PNG", "image too large (<w>x<h>)" or "invalid PNG: <decoder's text>".
[[nodiscard]] Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace atrium
