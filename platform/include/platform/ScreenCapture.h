// Screen capture: one monitor or one top-level window captured on a capture thread of its own,
// every frame handed as tightly packed BGRA8 rows to a capture handler; and the lists of
// capturable windows and monitors.
//
// Threads: the queries may be called from any thread and block for a round trip to the
// display. start_capture blocks its caller until the capture thread has set up or failed. A
// handler's create, handle_frame and handle_closed run on the capture thread, each while the
// library holds the handler's lock (CaptureHandle::handler); another thread that wants the
// handler takes the same lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/CaptureFrame.h"
#include "platform/Locked.h"
#include "platform/Result.h"

namespace platform {

// A monitor as the display system knows it; valid while the monitor is present.
struct MonitorHandle {
    std::uint64_t value = 0;
    friend bool operator==(const MonitorHandle&, const MonitorHandle&) = default;
};
// A top-level window (an X11 window id on Linux).
struct WindowHandle {
    std::uint64_t value = 0;
    friend bool operator==(const WindowHandle&, const WindowHandle&) = default;
};
using CaptureSource = std::variant<MonitorHandle, WindowHandle>;

// What a capture is started with. A setting left empty keeps the system's default; frames are
// always BGRA8 (bytes blue, green, red, alpha).
struct CaptureSettings {
    std::optional<bool> cursor;  // draw the pointer into the frames; default on
    // Least time between two frames; default one refresh period of the screen.
    std::optional<std::chrono::microseconds> min_update_interval;
};

// What every handler kind implements. A kind also offers a static create(values...) that the
// library calls on the capture thread (see handler_kind below).
class CaptureHandler {
  public:
    virtual ~CaptureHandler() = default;
    // Once per frame, one call at a time. A failure ends the capture and becomes its result,
    // described as "Frame handler error: " and the failure's text.
    [[nodiscard]] virtual Result<void> handle_frame(const Frame& frame, FrameControl& control) = 0;
    // Once, when the captured window or monitor went away by itself.
    [[nodiscard]] virtual Result<void> handle_closed() = 0;
};

using HandlerCell = Locked<std::unique_ptr<CaptureHandler>>;

// Builds a handler on the capture thread: a handler kind with its construction values, which
// are released with the factory (on the capture thread) whether or not the start succeeds.
class HandlerFactory {
  public:
    template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, HandlerFactory>) HandlerFactory(F create)
        : impl_(std::make_unique<Impl<F>>(std::move(create))) {}
    [[nodiscard]] Result<std::unique_ptr<CaptureHandler>> operator()() { return impl_->call(); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual Result<std::unique_ptr<CaptureHandler>> call() = 0;
    };
    template <typename F>
    struct Impl final : Base {
        explicit Impl(F f) : fn(std::move(f)) {}
        Result<std::unique_ptr<CaptureHandler>> call() override { return fn(); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

// The factory of handler kind H built by H::create(values...).
template <typename H, typename... Values>
HandlerFactory handler_kind(Values... values) {
    return HandlerFactory(
        [... values = std::move(values)]() mutable -> Result<std::unique_ptr<CaptureHandler>> {
            Result<std::unique_ptr<H>> handler = H::create(std::move(values)...);
            if (!handler) return tl::unexpected(handler.error());
            return std::unique_ptr<CaptureHandler>(std::move(*handler));
        });
}

// How a quit message posted to a capture thread fared.
enum class QuitPost {
    Posted,
    NoQueueYet,   // the thread has not reached its message loop yet: post again
    ThreadEnded,  // nothing left to stop
    Failed,       // the message could not be posted
};

// The join handle of a capture thread.
class CaptureThread {
  public:
    struct State;
    CaptureThread(std::thread thread, std::shared_ptr<State> state);
    CaptureThread(CaptureThread&&) noexcept;
    CaptureThread& operator=(CaptureThread&&) noexcept;
    ~CaptureThread();  // detaches a thread that was neither joined nor detached

    // Posts the thread's quit message. Any thread; never blocks.
    [[nodiscard]] QuitPost post_quit();
    // Waits without a limit for the thread to end; answers the capture's result: the failure of
    // a handler or of the shut-down, or "Failed to join thread" after an abnormal end.
    [[nodiscard]] Result<void> join();
    // Lets the thread end on its own.
    void detach();

  private:
    std::thread thread_;
    std::shared_ptr<State> state_;
};

// A running capture: consumed by a stop (set halt, post quit, join, release the handler).
struct CaptureHandle {
    std::shared_ptr<std::atomic<bool>> halt;  // once set, no frame reaches the handler
    std::shared_ptr<HandlerCell> handler;
    std::optional<CaptureThread> thread;  // empty once a stop took it
};

// Starts a capture of `source` on a new thread: opens the display, calls `create`, opens the
// source and starts its frames. Blocks until then; a failure of any step is answered after the
// thread has ended.
[[nodiscard]] Result<CaptureHandle> start_capture(const CaptureSource& source,
                                                  const CaptureSettings& settings,
                                                  HandlerFactory create);
// The same capture run on the calling thread, which becomes the capture thread until the
// handler asks to stop, fails, the source closes or `stop` is requested (from any thread).
// Answers the failure of the set-up or of the handler.
[[nodiscard]] Result<void> run_capture(const CaptureSource& source, const CaptureSettings& settings,
                                       HandlerFactory create, std::stop_token stop = {});

// The capturable windows, topmost first: visible top-level windows of other processes that are
// neither tool windows nor marked excluded from capture.
[[nodiscard]] Result<std::vector<WindowHandle>> list_capture_windows();
// Whether `window` would still be listed by list_capture_windows.
[[nodiscard]] bool is_capture_window(WindowHandle window);
// The window's title in UTF-8, empty when it has none; fails when the title is not text.
[[nodiscard]] Result<std::string> window_title(WindowHandle window);
// The process that owns `window`, 0 when it cannot be told.
[[nodiscard]] std::uint32_t window_process_id(WindowHandle window);
[[nodiscard]] std::uint32_t current_process_id();
// The first capturable window whose title contains `part` (exact bytes, case kept); an empty
// part takes the first window.
[[nodiscard]] Result<WindowHandle> find_capture_window(std::string_view part);

// The monitors in the display system's order.
[[nodiscard]] Result<std::vector<MonitorHandle>> list_monitors();
// The index-th monitor of list_monitors, counting from 1.
[[nodiscard]] Result<MonitorHandle> monitor_by_index(std::uint64_t index);
// The primary monitor: the one the desktop names primary; where none is named, the one that
// contains the point (0, 0); else the first.
[[nodiscard]] Result<MonitorHandle> primary_monitor();
// The monitor's device name, its number (the position in list_monitors, from 1, on X11) and
// the display's own name.
[[nodiscard]] Result<std::string> monitor_device_name(MonitorHandle monitor);
[[nodiscard]] Result<std::uint64_t> monitor_device_number(MonitorHandle monitor);
[[nodiscard]] Result<std::string> monitor_friendly_name(MonitorHandle monitor);

// Marks one of this process's windows (a native handle) to be left out of the captures of
// this process. Any thread.
void set_excluded_from_capture(std::uint64_t native_window, bool excluded);

inline constexpr const char* kMonitorIndexZeroText = "The monitor index must be greater than zero.";
inline constexpr const char* kMonitorNotFoundText = "Failed to find the specified monitor.";

}  // namespace platform
