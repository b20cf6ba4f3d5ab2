// The video overlay test window: a small magenta window that stays above ordinary windows and
// never takes the focus, on a thread of its own with its own display connection, that the page
// opens, moves and closes. Two process-wide values, each behind its own lock, say whether it
// runs: the window's handle and the join handle of its thread. A window still open when the
// process ends is closed and its thread joined then.
//
// Threads: the three commands run on the main thread (the command bridge), one at a time; the
// window thread owns the window and its events.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/Result.h"

namespace app_lib::video_overlay_spike {

inline constexpr const char* kLogTarget = "app_lib::video_overlay_spike";
inline constexpr const char* kWindowTitle = "overlay-spike";
inline constexpr const char* kWindowClass = "TavrixVideoOverlaySpike";
// How long a start waits for the window thread to report its window.
inline constexpr std::chrono::milliseconds kStartWait{2000};

// Starts the window thread and waits up to kStartWait for its window. Fails with
// "overlay spike уже запущен" while a window runs, and with "overlay-поток не успел создать
// окно за 2с" when no window came in time (a window that comes later closes by itself).
// Blocks up to kStartWait.
[[nodiscard]] platform::Result<void> start_overlay_spike();
// Closes the window and joins its thread; nothing when none runs. Blocks until the thread ends.
void stop_overlay_spike();
// Moves and sizes the window and puts it on top, without focusing it. Fails with
// "overlay spike не запущен" when none runs.
[[nodiscard]] platform::Result<void> update_overlay_rect(std::int32_t x, std::int32_t y,
                                                         std::int32_t width, std::int32_t height);

// Replaces kStartWait, so that tests cross it quickly. Any thread.
void set_start_wait_for_testing(std::chrono::milliseconds wait);

}  // namespace app_lib::video_overlay_spike
