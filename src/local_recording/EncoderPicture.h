// A captured frame as the encoder reads it: the one place that turns the captured BGRA rows into
// the bytes of the encoder's raw input format (platform::H264Encoder::input). Any thread; pure.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/CaptureFrame.h"
#include "platform/Result.h"
#include "platform/VideoEncoder.h"

namespace app_lib::local_recording {

using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct PictureSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size of the encoder's picture for a source of `width` × `height`: the source's own for
// BGRA; for I420 its even part (an odd last column or row is left out). A source too small to
// give a picture is an error.
[[nodiscard]] platform::Result<PictureSize> picture_size(platform::RawVideoFormat format,
                                                         std::uint32_t width, std::uint32_t height);

// The bytes of one picture of `frame` in `format`: BGRA rows packed (width × 4 bytes each),
// or the Y, U and V planes of I420 converted straight from the captured rows.
[[nodiscard]] platform::Result<FrameBytes> encoder_picture(const platform::Frame& frame,
                                                           platform::RawVideoFormat format);

}  // namespace app_lib::local_recording
