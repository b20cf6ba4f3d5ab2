// A captured frame as a handler sees it, and the stop request that comes with it. Both live
// only for one handle_frame call on the capture thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace platform {

struct FrameRows;

class Frame {
  public:
    // A mapping of `height` rows, each starting `row_pitch` bytes after the previous one and
    // holding at least width × 4 bytes of BGRA8 pixels.
    Frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> mapping,
          std::size_t row_pitch);
    // A frame whose pixels cannot be read; frame_pixels answers `why`.
    static Frame unreadable(std::uint32_t width, std::uint32_t height, std::string why);

    [[nodiscard]] std::uint32_t width() const { return width_; }
    [[nodiscard]] std::uint32_t height() const { return height_; }
    // When the source's pixels were read, where the back end knows it: a frame may be handed
    // over a while later (read ahead while the frame before it was handled).
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> read_at() const {
        return read_at_;
    }
    Frame& set_read_at(std::chrono::steady_clock::time_point at) {
        read_at_ = at;
        return *this;
    }

  private:
    friend Result<FrameRows> frame_rows(const Frame& frame);
    friend Result<std::span<const std::uint8_t>> frame_pixels(const Frame& frame);
    Frame() = default;

    std::uint32_t width_ = 0, height_ = 0;
    std::span<const std::uint8_t> mapping_;
    std::size_t row_pitch_ = 0;
    std::optional<std::chrono::steady_clock::time_point> read_at_;
    std::string unreadable_;
    mutable std::vector<std::uint8_t> packed_;  // rows packed on first read when the pitch is wider
};

// The frame's rows as captured, not copied: `height` rows of width × 4 bytes of BGRA8, each
// starting `row_pitch` bytes after the previous one. Valid during the handle_frame call only.
struct FrameRows {
    std::span<const std::uint8_t> mapping;
    std::size_t row_pitch = 0;
};
[[nodiscard]] Result<FrameRows> frame_rows(const Frame& frame);

// The frame's pixels: height rows of exactly width × 4 bytes, top row first, nothing between
// rows. The bytes stay valid during the handle_frame call only.
[[nodiscard]] Result<std::span<const std::uint8_t>> frame_pixels(const Frame& frame);

// Copies rows of width × 4 bytes spaced `row_pitch` apart into `out`, packed.
void pack_rows(std::span<const std::uint8_t> mapping, std::size_t row_pitch, std::uint32_t width,
               std::uint32_t height, std::vector<std::uint8_t>& out);

// Given to each handle_frame call: stop() ends the capture once the call has returned.
class FrameControl {
  public:
    void stop() { stop_ = true; }
    [[nodiscard]] bool stop_requested() const { return stop_; }

  private:
    bool stop_ = false;
};

}  // namespace platform
