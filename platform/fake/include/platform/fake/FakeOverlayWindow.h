// The fake back end's overlay windows: what tests read of them, and how a test makes their
// creation fail or wait. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/OverlayWindow.h"

namespace platform::fake {

struct OverlayWindowRecord {
    std::uint64_t handle = 0;
    OverlayWindowOptions options;  // x, y, width and height as last placed
    bool open = true;              // false once destroyed
    int places = 0;                // place_overlay_window calls that reached it
};

// Every overlay window created since the last reset, in order of creation.
[[nodiscard]] std::vector<OverlayWindowRecord> overlay_windows();
[[nodiscard]] std::size_t open_overlay_window_count();
// Makes the next create fail with `text`.
void fail_next_overlay_window_for_testing(std::string text);
// While held, create waits (on its thread) before it makes the window.
void hold_overlay_windows_for_testing(bool hold);
// Forgets the records (windows still open stay open) and every failure or hold.
void reset_overlay_windows_for_testing();

}  // namespace platform::fake
