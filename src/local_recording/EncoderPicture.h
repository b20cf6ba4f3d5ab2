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

// Writes one picture of `frame` in `format` into `out`, resized to picture_bytes (a buffer of
// that size already is reused as it is, without touching fresh memory): BGRA rows packed
// (width × 4 bytes each), or the Y, U and V planes of I420 converted straight from the
// captured rows.
[[nodiscard]] platform::Result<void> encoder_picture(const platform::Frame& frame,
                                                     platform::RawVideoFormat format,
                                                     PictureBytes& out);

}  // namespace app_lib::local_recording
