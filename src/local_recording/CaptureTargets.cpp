/*
 * Builds the source picker's target list by capturing each candidate for real. Every window from
 * list_capture_windows that passes the filters comes first, then every monitor from list_monitors,
 * and each gets its thumbnail from grab_preview. grab_preview starts a capture whose
 * PreviewCapture handler stores the first frame's PNG data URL, or its failure, in a shared locked
 * slot, while the caller polls that slot on the clock and then stops the capture. A source that
 * fails any step is dropped, but a failure to list windows or monitors fails the whole scan.
 */
#include "local_recording/CaptureTargets.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include "local_recording/CaptureSession.h"
#include "platform/ImageEncoding.h"

namespace app_lib::local_recording {
namespace {

using platform::fail;
using platform::Result;

// Decodes one UTF-8 code point at `i`, moving past it; invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // The lead byte gives the number of continuation bytes: 0xxxxxxx none, 110xxxxx one, 1110xxxx
    // two, 11110xxx three; a stray continuation byte or 0xF8 and above gives -1.
    const auto lead = static_cast<unsigned char>(text[i++]);
    int extra = lead < 0x80           ? 0
                : (lead >> 5) == 0x6  ? 1
                : (lead >> 4) == 0xE  ? 2
                : (lead >> 3) == 0x1E ? 3
                                      : -1;
    if (extra < 0) return 0xFFFD;
    // The mask keeps the lead's payload bits: with two extra bytes, 0x3F >> 2 is 0x0F, the low
    // four bits of 1110xxxx.
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (; extra > 0; --extra) {
        // A truncated or broken sequence yields U+FFFD and leaves i just after the last good
        // continuation byte, so decoding resumes at the offending byte.
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Nothing is left once white space is removed from both ends.
bool is_blank(std::string_view text) {
    // Every code point must be white space; U+FFFD is not, so a title with invalid bytes counts as
    // non-blank.
    for (std::size_t i = 0; i < text.size();)
        if (!is_white_space(next_code_point(text, i))) return false;
    return true;
}

// The checks run from cheap to slow: capture eligibility, a readable non-blank title, a non-zero
// pid, and only then the real preview capture. The untrimmed title serves as both the selection's
// title and the display title, so find_window_by_pid_and_title can later match it exactly.
std::optional<CaptureTarget> window_target(platform::WindowHandle window, platform::Clock& clock) {
    if (!platform::is_capture_window(window)) return std::nullopt;
    auto title = platform::window_title(window);
    if (!title || is_blank(*title)) return std::nullopt;
    const std::uint32_t pid = platform::window_process_id(window);
    if (pid == 0) return std::nullopt;
    auto url = grab_preview(window, clock);
    if (!url) return std::nullopt;
    return CaptureTarget{WindowSelection{pid, *title}, *title, std::move(*url)};
}

std::optional<CaptureTarget> monitor_target(platform::MonitorHandle monitor,
                                            platform::Clock& clock) {
    // A monitor whose device number cannot be read is left out, since that number is what the
    // selection stores.
    auto number = platform::monitor_device_number(monitor);
    if (!number) return std::nullopt;
    auto name = platform::monitor_friendly_name(monitor);
    // Numbered from 1 like the devices themselves: the first monitor is "Монитор 1".
    std::string title = name ? std::move(*name) : "Монитор " + std::to_string(*number);
    auto url = grab_preview(monitor, clock);
    if (!url) return std::nullopt;
    return CaptureTarget{MonitorSelection{*number}, std::move(title), std::move(*url)};
}

constexpr const char* kTaskFailedPrefix = "сбой задачи сканирования источников: ";

}  // namespace

Result<std::unique_ptr<PreviewCapture>> PreviewCapture::create(std::shared_ptr<PreviewSlot> slot) {
    return std::unique_ptr<PreviewCapture>(new PreviewCapture(std::move(slot)));
}

// Runs on the capture thread. A thumbnail or encoding failure is stored in the slot, so
// grab_preview returns it; only a failure to read the frame's pixels is returned to the capture
// library, which leaves the slot empty.
Result<void> PreviewCapture::handle_frame(const platform::Frame& frame,
                                          platform::FrameControl& control) {
    auto pixels = platform::frame_pixels(frame);
    if (!pixels) return tl::unexpected(pixels.error());
    auto url = thumbnail_data_url(*pixels, frame.width(), frame.height());
    slot_->with_locked([&](std::optional<Result<std::string>>& slot) { slot = std::move(url); });
    control.stop();
    return {};
}

// This is a nearest-sample downscale. With s = 320 / w, output column x reads source column
// floor(x / s) and output row y reads source row floor(y / s), both clamped to the last. A 640x480
// frame gives s = 0.5 and a 320x240 image, and output pixel (10, 5) copies source (20, 10).
Image make_thumbnail(std::span<const std::uint8_t> pixels, std::uint32_t w, std::uint32_t h) {
    if (w <= kThumbnailWidthLimit)
        return {w, h, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
    const double s = double(kThumbnailWidthLimit) / double(w);
    const double scaled = std::round(double(h) * s);
    // The clamp keeps an extreme aspect ratio from overflowing the cast. h2 is at least 1, so
    // 3200x4 (0.4 rounds to 0) still gives a 320x1 image.
    std::uint32_t h2 = scaled >= double(std::numeric_limits<std::uint32_t>::max())
                           ? std::numeric_limits<std::uint32_t>::max()
                           : std::uint32_t(std::max(scaled, 0.0));
    if (h2 == 0) h2 = 1;
    constexpr std::size_t kRow = std::size_t(kThumbnailWidthLimit) * 4;
    Image out{kThumbnailWidthLimit, h2, std::vector<std::uint8_t>(kRow * h2, 0)};
    // Source columns are worked out once per thumbnail, not once per row; the w - 1 clamp guards
    // against floating-point rounding at the right edge.
    std::uint32_t sx[kThumbnailWidthLimit];
    for (std::uint32_t x = 0; x < kThumbnailWidthLimit; ++x)
        sx[x] = std::min<std::uint32_t>(std::uint32_t(std::floor(double(x) / s)), w - 1);
    for (std::uint32_t y = 0; y < h2; ++y) {
        const double fy = std::floor(double(y) / s);
        const std::uint64_t sy = fy >= double(h - 1) ? h - 1 : std::uint64_t(fy);
        std::uint8_t* row = out.bgra.data() + y * kRow;
        for (std::uint32_t x = 0; x < kThumbnailWidthLimit; ++x) {
            const std::uint64_t at = (sy * w + sx[x]) * 4;
            // A source offset beyond the span is skipped, which leaves that output pixel as four
            // zero bytes.
            if (at + 4 <= pixels.size())
                std::memcpy(row + std::size_t(x) * 4, pixels.data() + at, 4);
        }
    }
    return out;
}

Result<std::string> thumbnail_data_url(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                       std::uint32_t height) {
    Image image = make_thumbnail(pixels, width, height);
    auto png = platform::encode_png(image.bgra, image.width, image.height);
    if (!png) return tl::unexpected(png.error());
    return "data:image/png;base64," + platform::base64_encode(*png);
}

Result<std::string> grab_preview(const platform::CaptureSource& source, platform::Clock& clock) {
    auto slot = std::make_shared<PreviewSlot>();
    auto handle = platform::start_capture(source, kCaptureSettings,
                                          platform::handler_kind<PreviewCapture>(slot));
    if (!handle) return tl::unexpected(handle.error());
    // The slot is read again after the stop, so a frame stored during the last sleep before the
    // deadline is still used.
    const auto deadline = clock.now() + kPreviewFrameWait;
    for (;;) {
        if (slot->with_locked([](const auto& s) { return s.has_value(); })) break;
        if (clock.now() >= deadline) break;
        clock.sleep_for(kPreviewPollInterval);
    }
    // The capture is stopped before the slot is taken, so no handler writes to it afterwards; a
    // stop failure is returned even if a thumbnail was stored.
    auto stopped = stop_capture(std::move(*handle));
    if (!stopped) return tl::unexpected(stopped.error());
    // The result is moved out and the slot emptied; an empty slot here means no frame arrived, and
    // the message reports kPreviewFrameWait in seconds.
    auto result = slot->with_locked(
        [](std::optional<Result<std::string>>& s) { return std::exchange(s, std::nullopt); });
    if (!result)
        return fail("no frame arrived within " + std::to_string(kPreviewFrameWait.count()) + " s");
    return std::move(*result);
}

Result<std::vector<CaptureTarget>> scan_capture_targets(platform::Clock& clock) {
    auto windows = platform::list_capture_windows();
    if (!windows) return fail("не удалось перечислить окна: " + windows.error().text);
    // Previews run one at a time. A failing source is dropped, but a failed monitor listing
    // discards the windows already gathered.
    std::vector<CaptureTarget> targets;
    for (platform::WindowHandle window : *windows)
        if (auto target = window_target(window, clock)) targets.push_back(std::move(*target));
    auto monitors = platform::list_monitors();
    if (!monitors) return fail("не удалось перечислить мониторы: " + monitors.error().text);
    for (platform::MonitorHandle monitor : *monitors)
        if (auto target = monitor_target(monitor, clock)) targets.push_back(std::move(*target));
    return targets;
}

Result<std::vector<CaptureTarget>> list_capture_targets(const atrium::AppHandle& app) {
    // The scan uses its default clock, the steady clock.
    return run_scan_task(app.runtime(), [] { return scan_capture_targets(); });
}

Result<std::vector<CaptureTarget>> run_scan_task(
    atrium::Runtime& runtime, std::function<Result<std::vector<CaptureTarget>>()> scan) {
    // join waits for the blocking task. An outer error means the task itself ended abnormally and
    // gets the scan-task prefix; the scan's own Result passes through unchanged.
    auto outcome = runtime.spawn_blocking(std::move(scan)).join();
    if (!outcome) return platform::fail(kTaskFailedPrefix + outcome.error().text);
    return std::move(*outcome);
}

}  // namespace app_lib::local_recording
