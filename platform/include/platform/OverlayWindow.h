// A plain native window outside the web-view framework, for trying video overlays: one solid
// colour, no frame, kept above ordinary windows, never focused, no taskbar entry. It lives on
// the thread that created it, which serves its events (run) until the window is closed.
//
// Threads: create and run on the window's own thread, which has a display connection of its
// own; close_overlay_window and place_overlay_window from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Result.h"
#include "platform/WebView.h"

namespace platform {

struct OverlayWindowOptions {
    std::string title;
    std::string class_name;
    Rgba colour;
    std::int32_t x = 0, y = 0;
    std::int32_t width = 100, height = 100;
};

class OverlayWindow {
  public:
    // Creates the window and shows it without focusing it. Fails with the system's text.
    [[nodiscard]] static Result<std::unique_ptr<OverlayWindow>> create(
        const OverlayWindowOptions& options);
    virtual ~OverlayWindow() = default;  // destroys the window when it still exists

    // The system's handle of the window (an X window id).
    [[nodiscard]] virtual std::uint64_t handle() const = 0;
    // Serves the window's events until it is asked to close; the window is then destroyed.
    // Blocks.
    virtual void run() = 0;
};

// Asks the window to close, as the system's close request does; its run() then returns.
// Nothing happens when the window is gone. Any thread.
void close_overlay_window(std::uint64_t handle);
// Moves and sizes the window and raises it, without focusing it. Sizes below one pixel become
// one pixel and every value is held to the range the display system takes. Any thread.
void place_overlay_window(std::uint64_t handle, std::int32_t x, std::int32_t y, std::int32_t width,
                          std::int32_t height);

}  // namespace platform
