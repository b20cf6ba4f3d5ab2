// A captured frame as the encoder reads it: the one place that turns the captured BGRA rows into
// the bytes of the encoder's raw input format (platform::H264Encoder::input). Any thread; pure.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/CaptureFrame.h"
#include "platform/Result.h"
#include "platform/VideoEncoder.h"

namespace app_lib::local_recording {

// An allocator whose elements made without a value are left as they come: every byte of a
// picture is written by its conversion, and zeroing 3 MB first 30 times a second costs as much
// as a third of the conversion.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using PictureBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

struct PictureSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size of the encoder's picture for a source of `width` × `height`: the source's own for
// BGRA; for I420 its even part (an odd last column or row is left out). A source too small to
// give a picture is an error.
[[nodiscard]] platform::Result<PictureSize> picture_size(platform::RawVideoFormat format,
                                                         std::uint32_t width, std::uint32_t height);

// How many bytes a picture of `size` takes in `format`.
[[nodiscard]] std::size_t picture_bytes(platform::RawVideoFormat format, PictureSize size);

// The most pixels a recording's file has. x264 at its fastest preset takes 3840x2160 at 30 fps
// with room to spare even on two cores, and a 7680x4320 picture at a third to a half of real
// time: a larger source is scaled down to this many pixels, so that the recording keeps real time.
inline constexpr std::uint64_t kMaxFilePixels = std::uint64_t(3840) * 2160;

// The most pixels a recording's file has when it starts on a machine whose cores are all busy:
// there x264 fell to a frame every few seconds at 3840x2160 (a busy loop per core, load 45) and
// kept 1920x1080 in real time.
inline constexpr std::uint64_t kBusyMaxFilePixels = std::uint64_t(1920) * 1080;

// The size of a recording file's pictures for a first frame of `width` × `height`: the source's
// own picture size (picture_size) up to `max_pixels`, else the source scaled down to that many
// pixels with its aspect kept (even sides for I420). A source too small is an error.
[[nodiscard]] platform::Result<PictureSize> file_picture_size(
    platform::RawVideoFormat format, std::uint32_t width, std::uint32_t height,
    std::uint64_t max_pixels = kMaxFilePixels);

// Where a source of `width` × `height` lies in a picture of `size`: scaled to fit, aspect kept,
// centred (even sides and offsets for I420). The rest of the picture is the bars.
struct FittedRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const FittedRect&) const = default;
};
[[nodiscard]] FittedRect fitted_rect(platform::RawVideoFormat format, PictureSize size,
                                     std::uint32_t width, std::uint32_t height);

// Writes one picture of `size` of `frame` in `format` into `out`: encoder_picture when the frame's
// own picture has that size, else the frame scaled into fitted_rect with black bars around it.
// `scratch` holds the scaled frame on the way (reused between calls).
[[nodiscard]] platform::Result<void> fitted_encoder_picture(const platform::Frame& frame,
                                                            platform::RawVideoFormat format,
                                                            PictureSize size, PictureBytes& out,
                                                            PictureBytes& scratch);

// Writes one picture of `frame` in `format` into `out`, resized to picture_bytes (a buffer of
// that size already is reused as it is, without touching fresh memory): BGRA rows packed
// (width × 4 bytes each), or the Y, U and V planes of I420 converted straight from the
// captured rows.
[[nodiscard]] platform::Result<void> encoder_picture(const platform::Frame& frame,
                                                     platform::RawVideoFormat format,
                                                     PictureBytes& out);

}  // namespace app_lib::local_recording
