/*
 * Simulates a desktop for capture tests: one process-wide CaptureDesktop holds fake monitors,
 * windows, per-source frame settings and one-shot failures under one mutex. open_capture_device
 * hands out FakeDevice objects that count themselves as open; start registers a RunningCapture and
 * returns a FakeSession whose run loop delivers the frames and closes that tests ask for.
 * push_frames and close_source mark work on each running capture of a source and wait until it is
 * drained, so a test continues only after the handler has seen it. The platform's listing and
 * monitor functions answer from the same desktop.
 */
#include "platform/fake/FakeCapture.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/detail/CaptureBackend.h"

namespace platform::fake {
namespace {

using namespace std::chrono_literals;

// Keeps a window and a monitor with equal values apart as map keys.
struct SourceKey {
    bool window = false;
    std::uint64_t value = 0;
    auto operator<=>(const SourceKey&) const = default;
};

SourceKey key_of(const CaptureSource& source) {
    if (auto* w = std::get_if<WindowHandle>(&source)) return {true, w->value};
    return {false, std::get<MonitorHandle>(source).value};
}

// Work a test has queued for one running session; finished is set when its run loop exits.
struct RunningCapture {
    SourceKey key;
    std::uint32_t pending_frames = 0;
    bool close_pending = false;
    bool finished = false;
};

struct CaptureDesktop {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<std::pair<MonitorHandle, FakeMonitor>> monitors;
    std::vector<std::pair<WindowHandle, FakeWindow>> windows;
    std::map<SourceKey, FakeFrames> frames;
    // Each of these, when not empty, makes the next matching call fail with that text and is then
    // cleared.
    std::string fail_window_list, fail_monitor_list, fail_start;
    bool refuse_posts = false;
    // The next started session waits for this many quit post attempts before opening its queue;
    // only one start takes it.
    std::uint64_t hold_posts = 0;
    std::set<std::uint64_t> excluded;
    std::vector<std::shared_ptr<RunningCapture>> running;
    std::size_t open_devices = 0;
    // Monitors and windows draw handles from one counter, so no two share a value.
    std::uint64_t next_handle = 0x10000;

    FakeWindow* window(std::uint64_t value) {
        for (auto& [h, w] : windows)
            if (h.value == value) return &w;
        return nullptr;
    }
    FakeMonitor* monitor(std::uint64_t value) {
        for (auto& [h, m] : monitors)
            if (h.value == value) return &m;
        return nullptr;
    }
    // The size of the source, or none when it is gone.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size_of(SourceKey key) {
        if (key.window) {
            if (auto* w = window(key.value)) return std::pair{w->width, w->height};
        } else if (auto* m = monitor(key.value)) {
            return std::pair{m->width, m->height};
        }
        return std::nullopt;
    }
};

// Never destroyed: a thread may still use it while the process ends.
CaptureDesktop& desktop() {
    static CaptureDesktop* d = new CaptureDesktop;
    return *d;
}

bool listed(const FakeWindow& w) {
    // Listing hides invisible windows, tool windows and the test's own process.
    return w.visible && w.pid != kOwnProcessId && !w.tool;
}

// Fills one numbered frame of `width` × `height` into `bytes`; answers the row pitch.
std::size_t numbered_frame(std::uint32_t number, std::uint32_t width, std::uint32_t height,
                           std::size_t padding, std::vector<std::uint8_t>& bytes) {
    const std::size_t pitch = std::size_t(width) * 4 + padding;
    // The whole buffer is filled first, so the padding after each row keeps the fill value.
    bytes.assign(pitch * height, 0xEE);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = bytes.data() + y * pitch + std::size_t(x) * 4;
            // Bytes are frame number, x and y, each truncated to 8 bits, then 0xFF; frame 1 at x
            // 300, y 2 gives 1, 44, 2, 0xFF.
            p[0] = std::uint8_t(number), p[1] = std::uint8_t(x), p[2] = std::uint8_t(y),
            p[3] = 0xFF;
        }
    }
    return pitch;
}

class FakeSession final : public detail::CaptureSession {
  public:
    FakeSession(std::shared_ptr<RunningCapture> capture, std::uint64_t hold)
        : capture_(std::move(capture)), hold_(hold) {}

    // Hands over one frame of the source as it is now. Desktop lock not held.
    void deliver_one(detail::CaptureLoop& loop) {
        FakeFrames config;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
        {
            std::lock_guard guard(desktop().mutex);
            // Settings and size are copied under the lock, and the frame is built and delivered
            // without it, so the handler runs without the desktop lock.
            config = desktop().frames[capture_->key];
            size = desktop().size_of(capture_->key);
        }
        // A source removed since the request yields no frame, but run still counts the request as
        // done.
        if (!size) return;
        // Frame numbers advance for unreadable frames too.
        const std::uint32_t number = next_frame_++;
        if (config.unreadable) {
            loop.deliver_frame(
                Frame::unreadable(size->first, size->second, "the fake frame cannot be read"));
            return;
        }
        std::vector<std::uint8_t> bytes;
        std::size_t pitch =
            numbered_frame(number, size->first, size->second, config.row_padding, bytes);
        // The frame views bytes, which live only for this call.
        loop.deliver_frame(Frame(size->first, size->second, bytes, pitch));
    }

    Result<void> run(detail::CaptureLoop& loop) override {
        // With a hold set, the queue stays closed so quit posts answer NoQueueYet until n posts
        // have been tried or 10 s pass.
        if (hold_ > 0) loop.wait_for_quit_posts(hold_, 10s);
        loop.open_queue();
        auto& d = desktop();
        std::unique_lock lock(d.mutex);
        while (!loop.should_end()) {
            // Close requests go before pending frames; the lock is dropped around each delivery,
            // and the notify afterwards lets wait_until_done see progress.
            if (capture_->close_pending) {
                capture_->close_pending = false;
                lock.unlock();
                loop.deliver_closed();
                lock.lock();
                d.changed.notify_all();
            } else if (capture_->pending_frames > 0) {
                lock.unlock();
                deliver_one(loop);
                lock.lock();
                --capture_->pending_frames;
                d.changed.notify_all();
            } else {
                // A quit does not signal this condition variable, so the short timed wait notices
                // it within about 2 ms.
                d.changed.wait_for(lock, 2ms);
            }
        }
        // Unregistered under the lock, so later pushes skip this capture and waiters see finished.
        capture_->finished = true;
        std::erase(d.running, capture_);
        d.changed.notify_all();
        return {};
    }

  private:
    std::shared_ptr<RunningCapture> capture_;
    std::uint64_t hold_;
    std::uint32_t next_frame_ = 0;
};

class FakeDevice final : public detail::CaptureDevice {
  public:
    FakeDevice() {
        std::lock_guard guard(desktop().mutex);
        ++desktop().open_devices;
    }
    ~FakeDevice() override {
        std::lock_guard guard(desktop().mutex);
        --desktop().open_devices;
        // Lets wait_for_no_running_captures see the count drop.
        desktop().changed.notify_all();
    }

    Result<std::unique_ptr<detail::CaptureSession>> start(const CaptureSource& source,
                                                          const CaptureSettings&,
                                                          detail::CaptureLoop& loop) override {
        auto& d = desktop();
        auto capture = std::make_shared<RunningCapture>();
        capture->key = key_of(source);
        std::uint64_t hold = 0;
        std::uint32_t on_start = 0;
        {
            std::lock_guard guard(d.mutex);
            // A one-shot start failure is consumed here.
            if (!d.fail_start.empty()) return fail(std::exchange(d.fail_start, {}));
            if (!d.size_of(capture->key))
                return fail(std::string("fake ") + (capture->key.window ? "window " : "monitor ") +
                            std::to_string(capture->key.value) + " does not exist");
            hold = std::exchange(d.hold_posts, 0);
            // Post refusal is read at start, so changing it later does not affect this session.
            if (d.refuse_posts) loop.refuse_quit_posts_for_testing();
            on_start = d.frames[capture->key].on_start;
            d.running.push_back(capture);
        }
        auto session = std::make_unique<FakeSession>(capture, hold);
        // on_start frames are delivered during start itself, before run and before capture_here
        // reports the source as running.
        for (std::uint32_t i = 0; i < on_start; ++i) session->deliver_one(loop);
        return std::unique_ptr<detail::CaptureSession>(std::move(session));
    }
};

// Waits until every capture in `targets` has no work left or has finished. Lock held.
void wait_until_done(std::unique_lock<std::mutex>& lock,
                     const std::vector<std::shared_ptr<RunningCapture>>& targets) {
    // Wakes running sessions at once rather than after their 2 ms wait.
    desktop().changed.notify_all();
    // Gives up after 10 s; a finished session counts as done even with work left.
    desktop().changed.wait_for(lock, 10s, [&] {
        return std::all_of(targets.begin(), targets.end(), [](const auto& c) {
            return c->finished || (c->pending_frames == 0 && !c->close_pending);
        });
    });
}

std::vector<std::shared_ptr<RunningCapture>> running_of(SourceKey key) {
    std::vector<std::shared_ptr<RunningCapture>> found;
    for (auto& c : desktop().running)
        if (c->key == key) found.push_back(c);
    return found;
}

}  // namespace

MonitorHandle add_monitor(FakeMonitor monitor) {
    std::lock_guard guard(desktop().mutex);
    MonitorHandle handle{desktop().next_handle++};
    desktop().monitors.emplace_back(handle, std::move(monitor));
    return handle;
}

WindowHandle add_window(FakeWindow window) {
    std::lock_guard guard(desktop().mutex);
    WindowHandle handle{desktop().next_handle++};
    desktop().windows.emplace_back(handle, std::move(window));
    return handle;
}

void set_frames(const CaptureSource& source, FakeFrames frames) {
    std::lock_guard guard(desktop().mutex);
    desktop().frames[key_of(source)] = frames;
}

void set_window_title(WindowHandle window, std::string title) {
    std::lock_guard guard(desktop().mutex);
    if (auto* w = desktop().window(window.value)) w->title = std::move(title);
}

void set_window_visible(WindowHandle window, bool visible) {
    std::lock_guard guard(desktop().mutex);
    if (auto* w = desktop().window(window.value)) w->visible = visible;
}

void resize_source(const CaptureSource& source, std::uint32_t width, std::uint32_t height) {
    std::lock_guard guard(desktop().mutex);
    auto key = key_of(source);
    if (key.window) {
        if (auto* w = desktop().window(key.value)) w->width = width, w->height = height;
    } else if (auto* m = desktop().monitor(key.value)) {
        m->width = width, m->height = height;
    }
}

void push_frames(const CaptureSource& source, std::uint32_t n) {
    std::unique_lock lock(desktop().mutex);
    auto targets = running_of(key_of(source));
    // Only captures running now get the frames; none are kept for later sessions.
    for (auto& c : targets) c->pending_frames += n;
    wait_until_done(lock, targets);
}

void close_source(const CaptureSource& source) {
    std::unique_lock lock(desktop().mutex);
    auto key = key_of(source);
    auto& d = desktop();
    // Removing the source first makes any frame still pending deliver nothing.
    if (key.window)
        std::erase_if(d.windows, [&](const auto& e) { return e.first.value == key.value; });
    else
        std::erase_if(d.monitors, [&](const auto& e) { return e.first.value == key.value; });
    auto targets = running_of(key);
    for (auto& c : targets) c->close_pending = true;
    wait_until_done(lock, targets);
}

void fail_next_window_list(std::string text) {
    std::lock_guard guard(desktop().mutex);
    desktop().fail_window_list = std::move(text);
}

void fail_next_monitor_list(std::string text) {
    std::lock_guard guard(desktop().mutex);
    desktop().fail_monitor_list = std::move(text);
}

void fail_next_capture_start(std::string text) {
    std::lock_guard guard(desktop().mutex);
    desktop().fail_start = std::move(text);
}

void refuse_quit_posts(bool refuse) {
    std::lock_guard guard(desktop().mutex);
    desktop().refuse_posts = refuse;
}

void hold_message_loop_for_quit_posts(std::uint64_t n) {
    std::lock_guard guard(desktop().mutex);
    desktop().hold_posts = n;
}

std::size_t running_captures() {
    std::lock_guard guard(desktop().mutex);
    // Counts open devices, not sessions, and a device stays open until capture_here returns.
    return desktop().open_devices;
}

bool wait_for_no_running_captures(std::chrono::milliseconds limit) {
    std::unique_lock lock(desktop().mutex);
    return desktop().changed.wait_for(lock, limit, [] { return desktop().open_devices == 0; });
}

bool is_excluded_from_capture(std::uint64_t native_window) {
    std::lock_guard guard(desktop().mutex);
    return desktop().excluded.contains(native_window);
}

// Running captures and the open-device count are left alone; only desktop contents and one-shot
// settings are cleared.
void reset_capture_desktop() {
    std::lock_guard guard(desktop().mutex);
    auto& d = desktop();
    d.monitors.clear();
    d.windows.clear();
    d.frames.clear();
    d.fail_window_list.clear();
    d.fail_monitor_list.clear();
    d.fail_start.clear();
    d.refuse_posts = false;
    d.hold_posts = 0;
    d.excluded.clear();
}

}  // namespace platform::fake

namespace platform {

using fake::desktop;

Result<std::unique_ptr<detail::CaptureDevice>> detail::open_capture_device() {
    return std::unique_ptr<detail::CaptureDevice>(std::make_unique<fake::FakeDevice>());
}

Result<std::vector<WindowHandle>> list_capture_windows() {
    std::lock_guard guard(desktop().mutex);
    if (!desktop().fail_window_list.empty())
        return fail(std::exchange(desktop().fail_window_list, {}));
    std::vector<WindowHandle> found;
    for (auto& [handle, w] : desktop().windows)
        if (fake::listed(w)) found.push_back(handle);
    return found;
}

bool is_capture_window(WindowHandle window) {
    std::lock_guard guard(desktop().mutex);
    auto* w = desktop().window(window.value);
    return w && fake::listed(*w);
}

Result<std::string> window_title(WindowHandle window) {
    std::lock_guard guard(desktop().mutex);
    auto* w = desktop().window(window.value);
    if (!w) return fail("fake window " + std::to_string(window.value) + " does not exist");
    if (w->title_fails)
        return fail("the title of fake window " + std::to_string(window.value) + " is not text");
    return w->title;
}

std::uint32_t window_process_id(WindowHandle window) {
    std::lock_guard guard(desktop().mutex);
    auto* w = desktop().window(window.value);
    return w ? w->pid : 0;
}

std::uint32_t current_process_id() {
    return fake::kOwnProcessId;
}

Result<std::vector<MonitorHandle>> list_monitors() {
    std::lock_guard guard(desktop().mutex);
    if (!desktop().fail_monitor_list.empty())
        return fail(std::exchange(desktop().fail_monitor_list, {}));
    std::vector<MonitorHandle> found;
    for (auto& [handle, m] : desktop().monitors) found.push_back(handle);
    return found;
}

Result<MonitorHandle> primary_monitor() {
    std::lock_guard guard(desktop().mutex);
    const auto& all = desktop().monitors;
    for (auto& [handle, m] : all)
        if (m.primary) return handle;
    // With no monitor marked primary, the first one covering the point (0,0) is chosen, and
    // failing that simply the first.
    for (auto& [handle, m] : all)
        if (m.x <= 0 && 0 < m.x + std::int64_t(m.width) && m.y <= 0 &&
            0 < m.y + std::int64_t(m.height))
            return handle;
    if (!all.empty()) return all.front().first;
    return fail(kMonitorNotFoundText);
}

Result<std::string> monitor_device_name(MonitorHandle monitor) {
    std::lock_guard guard(desktop().mutex);
    auto* m = desktop().monitor(monitor.value);
    if (!m || !m->device_name) return fail("the fake monitor's device name cannot be read");
    return *m->device_name;
}

Result<std::uint64_t> monitor_device_number(MonitorHandle monitor) {
    std::lock_guard guard(desktop().mutex);
    auto& list = desktop().monitors;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].first != monitor) continue;
        if (list[i].second.device_number_fails) break;
        // Device numbers are list positions from 1, so removing a monitor renumbers the ones after
        // it.
        return i + 1;
    }
    return fail("the fake monitor's number cannot be read");
}

Result<std::string> monitor_friendly_name(MonitorHandle monitor) {
    std::lock_guard guard(desktop().mutex);
    auto* m = desktop().monitor(monitor.value);
    if (!m || !m->friendly_name) return fail("the fake monitor's name cannot be read");
    return *m->friendly_name;
}

void set_excluded_from_capture(std::uint64_t native_window, bool excluded) {
    std::lock_guard guard(desktop().mutex);
    if (excluded)
        desktop().excluded.insert(native_window);
    else
        desktop().excluded.erase(native_window);
}

}  // namespace platform
