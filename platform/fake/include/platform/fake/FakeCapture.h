// The fake desktop's screen capture: monitors and windows that a test creates, numbered
// synthetic frames, resizes, closes and failures on demand. Any thread.
//
// Frame number n of a capture (counting from 0 per capture) has, at pixel (x, y), the bytes
// B = n & 0xFF, G = x & 0xFF, R = y & 0xFF, A = 0xFF; padding after a row (row_padding) is 0xEE.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ScreenCapture.h"

namespace platform::fake {

// The process id that the fake reports as this process's own.
inline constexpr std::uint32_t kOwnProcessId = 4242;

struct FakeMonitor {
    std::optional<std::string> device_name = "fake-monitor";  // none: cannot be read
    bool device_number_fails = false;  // else the number is the position in the list, from 1
    std::optional<std::string> friendly_name;  // none: cannot be read
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 1920, height = 1080;
    bool primary = false;  // named primary by the desktop
};

struct FakeWindow {
    std::uint32_t pid = 100;
    std::string title;
    std::uint32_t width = 640, height = 480;
    bool visible = true;
    bool tool = false;         // a tool window: never listed
    bool title_fails = false;  // window_title fails
};

// How captures of a source receive frames.
struct FakeFrames {
    std::uint32_t on_start =
        1;  // handed over while the capture starts, before start_capture returns
    std::size_t row_padding = 0;  // bytes after each row of the mapping
    bool unreadable = false;      // frame_pixels fails
};

MonitorHandle add_monitor(FakeMonitor monitor);
WindowHandle add_window(FakeWindow window);
void set_frames(const CaptureSource& source, FakeFrames frames);
void set_window_title(WindowHandle window, std::string title);
void set_window_visible(WindowHandle window, bool visible);
// Changes the size of later frames.
void resize_source(const CaptureSource& source, std::uint32_t width, std::uint32_t height);

// Hands `n` frames to every running capture of `source`; returns once they were handled (or the
// captures ended).
void push_frames(const CaptureSource& source, std::uint32_t n);
// Removes the window or monitor; running captures of it see it go away (handle_closed) before
// this returns.
void close_source(const CaptureSource& source);

// Failures on demand: the next list (or the next capture start) fails with `text`.
void fail_next_window_list(std::string text);
void fail_next_monitor_list(std::string text);
void fail_next_capture_start(std::string text);
// Every quit post to captures started from now on fails (true) or works (false).
void refuse_quit_posts(bool refuse);
// The next capture started reaches its message loop only after `n` quit posts were tried.
void hold_message_loop_for_quit_posts(std::uint64_t n);

// Captures whose thread has not finished yet.
std::size_t running_captures();
bool wait_for_no_running_captures(std::chrono::milliseconds limit);
// Windows marked with set_excluded_from_capture.
bool is_excluded_from_capture(std::uint64_t native_window);

// Back to an empty desktop with no failures pending. Call between tests.
void reset_capture_desktop();

}  // namespace platform::fake
