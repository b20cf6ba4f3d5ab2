// The target list offered to the page's source picker: every capturable window of another
// process, then every monitor, each with a PNG thumbnail taken from a real capture of it.
//
// Threads: list_capture_targets runs the scan on the runtime's blocking pool and waits for it;
// the scan runs one preview capture at a time and waits up to 2 s for each first frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "atrium/App.h"
#include "local_recording/CaptureTarget.h"
#include "platform/Clock.h"
#include "platform/ScreenCapture.h"

namespace app_lib::local_recording {

inline constexpr std::uint32_t kThumbnailWidthLimit = 320;
inline constexpr std::chrono::seconds kPreviewFrameWait{2};
inline constexpr std::chrono::milliseconds kPreviewPollInterval{20};

// One preview's result: empty until a frame arrived, then a data URL or a failure.
using PreviewSlot = platform::Locked<std::optional<platform::Result<std::string>>>;

// Turns the first frame into a thumbnail data URL in the shared slot, then asks to stop.
class PreviewCapture final : public platform::CaptureHandler {
  public:
    [[nodiscard]] static platform::Result<std::unique_ptr<PreviewCapture>> create(
        std::shared_ptr<PreviewSlot> slot);
    [[nodiscard]] platform::Result<void> handle_frame(const platform::Frame& frame,
                                                      platform::FrameControl& control) override;
    [[nodiscard]] platform::Result<void> handle_closed() override { return {}; }

  private:
    explicit PreviewCapture(std::shared_ptr<PreviewSlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<PreviewSlot> slot_;
};

struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> bgra;  // rows packed
};

// The frame itself when it is at most 320 pixels wide; else scaled by nearest sample to 320
// pixels wide and the height in proportion (at least 1).
[[nodiscard]] Image make_thumbnail(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                   std::uint32_t height);
// make_thumbnail, PNG, Base64: "data:image/png;base64,...".
[[nodiscard]] platform::Result<std::string> thumbnail_data_url(std::span<const std::uint8_t> pixels,
                                                               std::uint32_t width,
                                                               std::uint32_t height);

// The thumbnail of one source: captures it, waits up to 2 s for the first frame (looking every
// 20 ms on `clock`), stops the capture. Blocks.
[[nodiscard]] platform::Result<std::string> grab_preview(
    const platform::CaptureSource& source, platform::Clock& clock = platform::steady_clock());

// Windows first, then monitors; sources without a thumbnail are left out. Blocks for the scan.
[[nodiscard]] platform::Result<std::vector<CaptureTarget>> scan_capture_targets(
    platform::Clock& clock = platform::steady_clock());

// The command's operation: hands the scan to the runtime's blocking pool and waits for it. A
// scan that ends abnormally answers "сбой задачи сканирования источников: " and the task's
// description. Blocks; called on a thread of the runtime's blocking pool.
[[nodiscard]] platform::Result<std::vector<CaptureTarget>> list_capture_targets(
    const atrium::AppHandle& app);
// The same with a given runtime and scan.
[[nodiscard]] platform::Result<std::vector<CaptureTarget>> run_scan_task(
    atrium::Runtime& runtime, std::function<platform::Result<std::vector<CaptureTarget>>()> scan);

}  // namespace app_lib::local_recording
