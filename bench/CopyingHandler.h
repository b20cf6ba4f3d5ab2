// A capture handler that copies each frame into its own buffer, as the recording and share
// handlers do, and counts the frames; shared by the capture benchmarks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ScreenCapture.h"

namespace bench {

struct Delivered {
    std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    std::uint64_t frames = 0;
    std::uint32_t width = 0, height = 0;  // of the last frame
};

class CopyingHandler final : public platform::CaptureHandler {
  public:
    static platform::Result<std::unique_ptr<CopyingHandler>> create(
        std::shared_ptr<Delivered> delivered) {
        return std::unique_ptr<CopyingHandler>(new CopyingHandler(std::move(delivered)));
    }
    platform::Result<void> handle_frame(const platform::Frame& frame,
                                        platform::FrameControl&) override {
        auto pixels = platform::frame_pixels(frame);
        if (!pixels) return tl::unexpected(pixels.error());
        buffer_.assign(pixels->begin(), pixels->end());
        std::lock_guard guard(delivered_->mutex);
        ++delivered_->frames;
        delivered_->width = frame.width(), delivered_->height = frame.height();
        delivered_->cv.notify_all();
        return {};
    }
    platform::Result<void> handle_closed() override { return {}; }

  private:
    explicit CopyingHandler(std::shared_ptr<Delivered> delivered)
        : delivered_(std::move(delivered)) {}
    std::shared_ptr<Delivered> delivered_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace bench
