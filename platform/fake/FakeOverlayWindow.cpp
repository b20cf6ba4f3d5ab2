/*
 * Simulates overlay windows in a shared registry under one mutex and condition variable; the
 * registry is never freed. create waits while a test holds creation, fails once with queued text,
 * or records the window under a new handle. It then returns a FakeOverlayWindow whose run blocks
 * until close_overlay_window names that handle. Destroying a window only marks its record closed,
 * so tests can still inspect every window since the last reset. place_overlay_window changes only
 * open records.
 */
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/fake/FakeOverlayWindow.h"

namespace platform {
namespace {

struct Registry {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<fake::OverlayWindowRecord> windows;
    // Handles named by close_overlay_window. The list survives resets, but handles keep rising, so
    // no new window matches an old entry.
    std::vector<std::uint64_t> close_requested;
    // Non-empty: the next create fails with this text, which it then clears.
    std::string fail_next;
    bool hold = false;
    // Never reset, so a handle is never issued twice.
    std::uint64_t next_handle = 0x5000;

    fake::OverlayWindowRecord* find(std::uint64_t handle) {
        auto it = std::find_if(windows.begin(), windows.end(),
                               [&](const auto& w) { return w.handle == handle; });
        // The pointer is valid only under the lock, and only until windows next grows or is
        // cleared.
        return it == windows.end() ? nullptr : &*it;
    }
};

// Never destroyed: windows may close while the process exits.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

class FakeOverlayWindow final : public OverlayWindow {
  public:
    explicit FakeOverlayWindow(std::uint64_t handle) : handle_(handle) {}
    ~FakeOverlayWindow() override {
        std::lock_guard guard(registry().mutex);
        // After a reset the record may be gone, and then only waiters are woken.
        if (auto* w = registry().find(handle_)) w->open = false;
        registry().changed.notify_all();
    }
    std::uint64_t handle() const override { return handle_; }
    void run() override {
        std::unique_lock lock(registry().mutex);
        // The predicate is checked before waiting, so a close requested before run makes run
        // return at once.
        registry().changed.wait(
            lock, [&] { return std::ranges::count(registry().close_requested, handle_) > 0; });
    }

  private:
    const std::uint64_t handle_;
};

}  // namespace

Result<std::unique_ptr<OverlayWindow>> OverlayWindow::create(const OverlayWindowOptions& options) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.changed.wait(lock, [&] { return !r.hold; });
    // exchange empties fail_next, so exactly one create fails per text set.
    if (!r.fail_next.empty()) return fail(std::exchange(r.fail_next, {}));
    fake::OverlayWindowRecord record{r.next_handle++, options};
    r.windows.push_back(record);
    return std::unique_ptr<OverlayWindow>(std::make_unique<FakeOverlayWindow>(record.handle));
}

void close_overlay_window(std::uint64_t handle) {
    std::lock_guard guard(registry().mutex);
    registry().close_requested.push_back(handle);
    registry().changed.notify_all();
}

void place_overlay_window(std::uint64_t handle, std::int32_t x, std::int32_t y, std::int32_t width,
                          std::int32_t height) {
    std::lock_guard guard(registry().mutex);
    auto* w = registry().find(handle);
    // Unknown or closed windows are ignored.
    if (!w || !w->open) return;
    w->options.x = x;
    w->options.y = y;
    // A zero or negative size is stored as 1; a width of -5 becomes 1.
    w->options.width = std::max(width, 1);
    w->options.height = std::max(height, 1);
    // Counts the accepted placements, for tests.
    ++w->places;
}

namespace fake {

std::vector<OverlayWindowRecord> overlay_windows() {
    std::lock_guard guard(registry().mutex);
    return registry().windows;
}

std::size_t open_overlay_window_count() {
    std::lock_guard guard(registry().mutex);
    return std::ranges::count_if(registry().windows, [](const auto& w) { return w.open; });
}

void fail_next_overlay_window_for_testing(std::string text) {
    std::lock_guard guard(registry().mutex);
    registry().fail_next = std::move(text);
}

void hold_overlay_windows_for_testing(bool hold) {
    std::lock_guard guard(registry().mutex);
    registry().hold = hold;
    registry().changed.notify_all();
}

void reset_overlay_windows_for_testing() {
    std::lock_guard guard(registry().mutex);
    registry().windows.clear();
    registry().fail_next.clear();
    registry().hold = false;
    registry().changed.notify_all();
}

}  // namespace fake
}  // namespace platform
