#include "video_overlay_spike/VideoOverlaySpike.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "atrium/Log.h"
#include "platform/Locked.h"
#include "platform/OverlayWindow.h"
#include "platform/Thread.h"

namespace app_lib::video_overlay_spike {
namespace {

constexpr std::size_t kThreadStack = 8 * 1024 * 1024;  // the system's default
constexpr platform::Rgba kMagenta{0xFF, 0x00, 0xFF};
constexpr std::int32_t kInitialSize = 100;

std::atomic<std::chrono::milliseconds::rep> g_start_wait_ms{kStartWait.count()};

// The one window handle that the window thread hands to the start. The start may give up
// waiting; a window that comes after that is not taken, and its thread closes it.
class Handover {
  public:
    // Window thread: false when the start has given up (the window is then not wanted).
    bool deliver(std::uint64_t handle) {
        std::lock_guard guard(mutex_);
        if (state_ == State::Abandoned) return false;
        handle_ = handle;
        state_ = State::Delivered;
        changed_.notify_all();
        return true;
    }
    // Window thread: no window will come.
    void fail() {
        std::lock_guard guard(mutex_);
        if (state_ == State::Waiting) state_ = State::Failed;
        changed_.notify_all();
    }
    // Start: the handle within `limit`, or none (and nothing is taken later).
    std::optional<std::uint64_t> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return state_ != State::Waiting; });
        if (state_ == State::Delivered) return handle_;
        state_ = State::Abandoned;
        return std::nullopt;
    }

  private:
    enum class State { Waiting, Delivered, Failed, Abandoned };
    std::mutex mutex_;  // guards state_ and handle_
    std::condition_variable changed_;
    State state_ = State::Waiting;
    std::uint64_t handle_ = 0;
};

struct Spike;
void stop(Spike& s);

struct Spike {
    // Present exactly while the window is considered running.
    platform::Locked<std::optional<std::uint64_t>> overlay_window_handle;
    // The window thread of the running window.
    platform::Locked<std::unique_ptr<platform::NativeThread>> overlay_thread_handle;

    // A window still open when the process ends is closed, and its thread joined.
    ~Spike() { stop(*this); }
};

Spike& spike() {
    static Spike s;
    return s;
}

void overlay_window_thread(std::shared_ptr<Handover> handover) {
    platform::OverlayWindowOptions options;
    options.title = kWindowTitle;
    options.class_name = kWindowClass;
    options.colour = kMagenta;
    options.width = options.height = kInitialSize;
    auto window = platform::OverlayWindow::create(options);
    if (!window) {
        atrium::log::warn(kLogTarget, "overlay spike: " + window.error().text);
        handover->fail();
        return;
    }
    // A start that stopped waiting does not know this window: it goes with this thread.
    if (!handover->deliver((*window)->handle())) return;
    (*window)->run();
}

}  // namespace

platform::Result<void> start_overlay_spike() {
    auto& s = spike();
    if (s.overlay_window_handle.with_locked([](const auto& h) { return h.has_value(); }))
        return platform::fail("overlay spike уже запущен");

    auto handover = std::make_shared<Handover>();
    auto thread = platform::NativeThread::spawn({}, kThreadStack,
                                                [handover] { overlay_window_thread(handover); });
    if (!thread) return tl::unexpected(thread.error());
    auto handle = handover->wait(std::chrono::milliseconds(g_start_wait_ms.load()));
    if (!handle) {
        (*thread)->detach();  // it ends by itself, closing a window that comes late
        return platform::fail("overlay-поток не успел создать окно за 2с");
    }
    s.overlay_window_handle.with_locked([&](auto& h) { h = *handle; });
    s.overlay_thread_handle.with_locked([&](auto& t) {
        if (t) t->detach();
        t = std::move(*thread);
    });
    atrium::log::info(kLogTarget,
                      "overlay spike: окно создано, hwnd=" + atrium::log::format_handle(*handle));
    return {};
}

platform::Result<void> update_overlay_rect(std::int32_t x, std::int32_t y, std::int32_t width,
                                           std::int32_t height) {
    auto handle = spike().overlay_window_handle.with_locked([](const auto& h) { return h; });
    if (!handle) return platform::fail("overlay spike не запущен");
    platform::place_overlay_window(*handle, x, y, width, height);
    return {};
}

namespace {

void stop(Spike& s) {
    auto handle =
        s.overlay_window_handle.with_locked([](auto& h) { return std::exchange(h, std::nullopt); });
    if (handle) platform::close_overlay_window(*handle);
    s.overlay_thread_handle.with_locked([](auto& t) {
        if (t) t->join();
        t.reset();
    });
}

}  // namespace

void stop_overlay_spike() {
    stop(spike());
}

void set_start_wait_for_testing(std::chrono::milliseconds wait) {
    g_start_wait_ms.store(wait.count());
}

}  // namespace app_lib::video_overlay_spike
