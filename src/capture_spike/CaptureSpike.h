// The capture test command: captures a window found by part of its title (or the primary
// monitor), saves the first `count` frames as numbered PNG files in a folder and answers their
// paths.
//
// Threads: capture_spike_grab_frames blocks its caller (the main thread, through the command
// bridge) while a worker thread of its own runs the capture, at most kSpikeTimeLimit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/PrivateFiles.h"
#include "platform/ScreenCapture.h"

namespace app_lib::capture_spike {

// The longest the command waits for its frames; then it stops the capture and answers
// kSpikeTimeoutText (the frames saved so far stay on disk).
inline constexpr std::chrono::seconds kSpikeTimeLimit{60};

using SavedPaths = platform::Locked<std::vector<std::string>>;

struct SpikeFlags {
    std::shared_ptr<const platform::Folder> output_dir;  // created and checked by the worker
    std::uint32_t count = 0;
    std::shared_ptr<std::atomic<std::uint32_t>> counter;  // the next frame's number
    std::shared_ptr<SavedPaths> saved;
};

// Saves each frame up to `count` as "capture-spike-{n:03}.png" in `output_dir`, replacing a
// file of this user of that name and never writing through a link.
class SpikeCapture final : public platform::CaptureHandler {
  public:
    [[nodiscard]] static platform::Result<std::unique_ptr<SpikeCapture>> create(SpikeFlags flags);
    [[nodiscard]] platform::Result<void> handle_frame(const platform::Frame& frame,
                                                      platform::FrameControl& control) override;
    [[nodiscard]] platform::Result<void> handle_closed() override { return {}; }

  private:
    explicit SpikeCapture(SpikeFlags flags) : flags_(std::move(flags)) {}
    SpikeFlags flags_;
};

// "capture-spike-007.png" for 7; at least three digits.
[[nodiscard]] std::string spike_file_name(std::uint32_t n);

// The worker: the whole test on the calling thread, which becomes the capture thread; ends
// early when `stop` is requested. Blocks.
[[nodiscard]] platform::Result<std::vector<std::string>> run_capture_spike(
    const std::optional<std::string>& window_title, const std::string& output_dir,
    std::uint32_t count, std::stop_token stop = {});

// The command: runs the worker on a thread of its own and waits for it, at most `limit`.
[[nodiscard]] platform::Result<std::vector<std::string>> capture_spike_grab_frames(
    const std::optional<std::string>& window_title_contains, const std::string& output_dir,
    std::uint32_t count, std::chrono::milliseconds limit = kSpikeTimeLimit);

}  // namespace app_lib::capture_spike
