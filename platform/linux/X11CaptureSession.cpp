// The X11 capture back end's capture sessions, one per capture thread: a monitor is copied by
// the server into shared pixmaps (X11ScreenImages: MIT-SHM, Render; only what Damage reports
// changed), else read from the root window through MIT-SHM, with the windows marked excluded
// painted over (X11ExcludedWindows); a window from its XComposite pixmap (so a covered window
// still captures); once per refresh period. The pointer is drawn in through XFixes. A destroyed
// window or a monitor that left the RandR list closes the source.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/detail/CaptureBackend.h"
#include "platform/linux/X11Capture.h"
#include "platform/linux/X11ExcludedWindows.h"
#include "platform/linux/X11ScreenImages.h"

namespace platform::linux_x11 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultRefreshRate = 60.0;

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// One refresh period of the fastest active CRTC; 60 Hz when the server does not say.
std::chrono::microseconds refresh_period(XConnection& x) {
    double rate = 0;
    if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x.display(), x.root())) {
        for (int c = 0; c < resources->ncrtc; ++c) {
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(x.display(), resources, resources->crtcs[c]);
            if (!crtc) continue;
            for (int m = 0; m < resources->nmode; ++m) {
                const XRRModeInfo& mode = resources->modes[m];
                if (mode.id == crtc->mode && mode.hTotal && mode.vTotal)
                    rate =
                        std::max(rate, double(mode.dotClock) / (double(mode.hTotal) * mode.vTotal));
            }
            XRRFreeCrtcInfo(crtc);
        }
        XRRFreeScreenResources(resources);
    }
    if (rate < 1 || rate > 1000) rate = kDefaultRefreshRate;
    return std::chrono::microseconds(std::llround(1e6 / rate));
}

// The paced wait loop shared by both kinds of source.
class X11Session : public detail::CaptureSession {
  public:
    Result<void> run(detail::CaptureLoop& loop) final {
        loop.open_queue();
        Display* display = x_->display();
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {loop.wake_fd(), POLLIN, 0}};
        auto next = Clock::now();
        while (!loop.should_end()) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                on_event(event, loop);
            }
            if (x_->lost()) return fail(x_->lost_text());
            if (loop.should_end()) break;
            const auto now = Clock::now();
            if (now >= next) {
                next += interval_;
                if (next < now) next = now + interval_;
                grab(loop, next <= now);
                continue;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
            timespec timeout{time_t(wait.count() / 1'000'000'000),
                             long(wait.count() % 1'000'000'000)};
            if (ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR)
                return fail(errno_text("ppoll", "capture thread", errno));
        }
        return {};
    }

  protected:
    X11Session(std::unique_ptr<XConnection> x, const CaptureSettings& settings)
        : x_(std::move(x)),
          interval_(settings.min_update_interval ? *settings.min_update_interval
                                                 : refresh_period(*x_)),
          cursor_(settings.cursor.value_or(true) && has_xfixes()) {}

    virtual void on_event(const XEvent& event, detail::CaptureLoop& loop) = 0;
    // Reads a frame and hands it to the handler; `next_due`: the frame after it is due at once
    // (the server may read it while this one is handed over).
    virtual void grab(detail::CaptureLoop& loop, bool next_due) = 0;

    // Finishes the image read at (left, top) of the screen and hands it to the handler.
    // `asked`: when the read was asked for; the server read the screen before its answer.
    void deliver(detail::CaptureLoop& loop, ImageReader& reader, int left, int top,
                 std::chrono::steady_clock::time_point asked) {
        const auto answered = std::chrono::steady_clock::now();
        XImage* image = reader.image();
        if (reader.depth() != 32) make_opaque(image);
        draw_pointer_if_shown(image, left, top);
        hand_over(loop, image, asked + (answered - asked) / 2);
    }

    // Hands the events already read from the connection (with a reply, say) to on_event.
    void take_queued_events(detail::CaptureLoop& loop) {
        while (XEventsQueued(x_->display(), QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(x_->display(), &event);
            on_event(event, loop);
        }
    }

    // Draws the pointer over an opaque image read at (left, top) of the screen, when asked to;
    // answers the area drawn over.
    Rect draw_pointer_if_shown(XImage* image, int left, int top) {
        return cursor_ ? draw_pointer(*x_, image, left, top) : Rect{};
    }

    void hand_over(detail::CaptureLoop& loop, XImage* image,
                   std::chrono::steady_clock::time_point read_at) {
        const std::size_t pitch = std::size_t(image->bytes_per_line);
        Frame frame(
            std::uint32_t(image->width), std::uint32_t(image->height),
            std::span(reinterpret_cast<const std::uint8_t*>(image->data), pitch * image->height),
            pitch);
        loop.deliver_frame(frame.set_read_at(read_at));
    }

    std::unique_ptr<XConnection> x_;

  private:
    bool has_xfixes() {
        int event_base = 0, error_base = 0;
        return XFixesQueryExtension(x_->display(), &event_base, &error_base);
    }

    std::chrono::microseconds interval_;
    bool cursor_;
};

class MonitorSession final : public X11Session {
  public:
    static Result<std::unique_ptr<detail::CaptureSession>> create(std::unique_ptr<XConnection> x,
                                                                  MonitorHandle monitor,
                                                                  const CaptureSettings& settings) {
        auto all = monitors(*x);
        if (!all) return tl::unexpected(all.error());
        auto it = std::find_if(all->begin(), all->end(),
                               [&](const auto& m) { return m.name == monitor.value; });
        if (it == all->end())
            return fail("RandR monitor " + std::to_string(monitor.value) + " is not connected");
        auto session =
            std::unique_ptr<MonitorSession>(new MonitorSession(std::move(x), monitor, settings));
        // A monitor set over an area beyond the screen (`xrandr --setmonitor` allows it) shows
        // nothing that could be read: refused here rather than started without frames.
        if (!session->inside_screen(*it))
            return fail("the monitor " + std::to_string(it->width) + "x" +
                        std::to_string(it->height) + "+" + std::to_string(it->x) + "+" +
                        std::to_string(it->y) + " does not lie on the screen");
        if (auto ready = session->fit(*it); !ready) return tl::unexpected(ready.error());
        return std::unique_ptr<detail::CaptureSession>(std::move(session));
    }

  private:
    MonitorSession(std::unique_ptr<XConnection> x, MonitorHandle monitor,
                   const CaptureSettings& settings)
        : X11Session(std::move(x), settings), monitor_(monitor) {}

    // Makes the copier (or the reader) match the monitor's current geometry.
    Result<void> fit(const MonitorGeometry& geometry) {
        if ((copier_ || reader_) && geometry.x == geometry_.x && geometry.y == geometry_.y &&
            geometry.width == geometry_.width && geometry.height == geometry_.height)
            return {};
        geometry_ = geometry;
        copier_.reset();
        reader_.reset();
        if (inside_screen(geometry)) {
            copier_ = ScreenCopier::create(
                *x_, {geometry.x, geometry.y, geometry.width, geometry.height});
            if (copier_) return {};
        }
        Display* display = x_->display();
        auto reader = ImageReader::create(*x_, DefaultVisual(display, DefaultScreen(display)),
                                          DefaultDepth(display, DefaultScreen(display)),
                                          geometry.width, geometry.height);
        if (!reader) return tl::unexpected(reader.error());
        reader_ = std::move(*reader);
        return {};
    }

    // Whether the monitor lies on the screen: a read of an area beyond it fails, which a copy
    // would not tell.
    bool inside_screen(const MonitorGeometry& geometry) {
        Window root = None;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(x_->display(), x_->root(), &root, &x, &y, &width, &height, &border,
                          &depth))
            return false;
        return geometry.x >= 0 && geometry.y >= 0 && geometry.width > 0 && geometry.height > 0 &&
               geometry.x + geometry.width <= int(width) &&
               geometry.y + geometry.height <= int(height);
    }

    void on_event(const XEvent& event, detail::CaptureLoop&) override { excluded_.note(event); }

    void grab(detail::CaptureLoop& loop, bool next_due) override {
        const auto began = std::chrono::steady_clock::now();
        if (copier_ && !copier_->queued()) copier_->queue();
        auto all = monitors(*x_);  // its reply comes after the queued copy is complete
        if (!all) return;
        take_queued_events(loop);  // a window that came before the reply is seen by this frame
        auto it = std::find_if(all->begin(), all->end(),
                               [&](const auto& m) { return m.name == monitor_.value; });
        if (it == all->end()) return loop.deliver_closed();
        if (!fit(*it)) return;
        const Rect monitor{geometry_.x, geometry_.y, geometry_.width, geometry_.height};
        if (copier_) {
            const bool replied_since = copier_->queued();  // else fit() made a new copier
            if (!replied_since) copier_->queue();
            XImage* image = copier_->take(replied_since);
            // A copy sent now was made before the reply that followed it; one sent while the
            // frame before was handled, as soon as it was sent.
            auto read_at = copier_->queued_at();
            if (read_at >= began) read_at += (std::chrono::steady_clock::now() - read_at) / 2;
            for (const Rect& area : excluded_.hide(image, monitor)) copier_->painted(area);
            copier_->painted(
                draw_pointer_if_shown(image, geometry_.x, geometry_.y).intersect(monitor));
            if (next_due) copier_->queue();  // read while this one is handed over
            hand_over(loop, image, read_at);
            return;
        }
        const auto asked = std::chrono::steady_clock::now();
        if (!reader_->read(x_->root(), geometry_.x, geometry_.y)) return;
        excluded_.hide(reader_->image(), monitor);
        deliver(loop, *reader_, geometry_.x, geometry_.y, asked);
    }

    MonitorHandle monitor_;
    MonitorGeometry geometry_;
    std::unique_ptr<ScreenCopier> copier_;  // or, where the server cannot share pixmaps:
    std::unique_ptr<ImageReader> reader_;
    ExcludedWindows excluded_{*x_};
};

class WindowSession final : public X11Session {
  public:
    static Result<std::unique_ptr<detail::CaptureSession>> create(std::unique_ptr<XConnection> x,
                                                                  WindowHandle window,
                                                                  const CaptureSettings& settings) {
        Display* display = x->display();
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XCompositeQueryExtension(display, &event_base, &error_base) ||
            !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2))
            return fail("the Composite extension 0.2 is not available on the X server");
        const Window w = Window(window.value);
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, w, &attributes))
            return fail("window " + hex(w) + " does not exist");
        const unsigned long mark = x->mark();
        XSelectInput(display, w, StructureNotifyMask);
        XCompositeRedirectWindow(display, w, CompositeRedirectAutomatic);
        if (int error = x->sync_error_since(mark))
            return fail("redirecting window " + hex(w) + " failed: " + x->error_text(error));
        auto session = std::unique_ptr<WindowSession>(
            new WindowSession(std::move(x), w, attributes, settings));
        if (auto ready = session->fit(); !ready) return tl::unexpected(ready.error());
        return std::unique_ptr<detail::CaptureSession>(std::move(session));
    }

    ~WindowSession() override {
        Display* display = x_->display();
        if (pixmap_ != None) XFreePixmap(display, pixmap_);
        XCompositeUnredirectWindow(display, window_, CompositeRedirectAutomatic);
        XSelectInput(display, window_, NoEventMask);  // errors of a window that is gone are dropped
    }

  private:
    WindowSession(std::unique_ptr<XConnection> x, Window window,
                  const XWindowAttributes& attributes, const CaptureSettings& settings)
        : X11Session(std::move(x), settings),
          window_(window),
          visual_(attributes.visual),
          depth_(attributes.depth),
          width_(std::max(1, attributes.width)),
          height_(std::max(1, attributes.height)),
          mapped_(attributes.map_state == IsViewable) {}

    Result<void> fit() {
        reader_.reset();
        auto reader = ImageReader::create(*x_, visual_, depth_, width_, height_);
        if (!reader) return tl::unexpected(reader.error());
        reader_ = std::move(*reader);
        return {};
    }

    void drop_pixmap() {
        if (pixmap_ != None) XFreePixmap(x_->display(), pixmap_);
        pixmap_ = None;
    }

    void on_event(const XEvent& event, detail::CaptureLoop& loop) override {
        switch (event.type) {
            case DestroyNotify:
                if (event.xdestroywindow.window == window_) loop.deliver_closed();
                break;
            case UnmapNotify:
                if (event.xunmap.window == window_) mapped_ = false, drop_pixmap();
                break;
            case MapNotify:
                if (event.xmap.window == window_) mapped_ = true, drop_pixmap();
                break;
            case ConfigureNotify:
                if (event.xconfigure.window == window_ &&
                    (event.xconfigure.width != width_ || event.xconfigure.height != height_)) {
                    width_ = std::max(1, event.xconfigure.width);
                    height_ = std::max(1, event.xconfigure.height);
                    drop_pixmap();
                    if (!fit()) reader_.reset();
                }
                break;
            default:
                break;
        }
    }

    void grab(detail::CaptureLoop& loop, bool) override {
        if (!mapped_ || !reader_) return;
        Display* display = x_->display();
        if (pixmap_ == None) pixmap_ = XCompositeNameWindowPixmap(display, window_);
        const auto asked = std::chrono::steady_clock::now();
        if (!reader_->read(pixmap_, 0, 0)) {
            drop_pixmap();  // unmapped or resized meanwhile: named again at the next frame
            return;
        }
        int left = 0, top = 0;
        Window child = None;
        XTranslateCoordinates(display, window_, x_->root(), 0, 0, &left, &top, &child);
        deliver(loop, *reader_, left, top, asked);
    }

    Window window_;
    Visual* visual_;
    int depth_, width_, height_;
    bool mapped_;
    Pixmap pixmap_ = None;
    std::unique_ptr<ImageReader> reader_;
};

class X11Device final : public detail::CaptureDevice {
  public:
    explicit X11Device(std::unique_ptr<XConnection> x) : x_(std::move(x)) {}

    Result<std::unique_ptr<detail::CaptureSession>> start(const CaptureSource& source,
                                                          const CaptureSettings& settings,
                                                          detail::CaptureLoop&) override {
        if (!x_) return fail("the capture device was already used");
        if (const auto* window = std::get_if<WindowHandle>(&source))
            return WindowSession::create(std::move(x_), *window, settings);
        return MonitorSession::create(std::move(x_), std::get<MonitorHandle>(source), settings);
    }

  private:
    std::unique_ptr<XConnection> x_;  // handed to the session
};

}  // namespace
}  // namespace platform::linux_x11

namespace platform {

Result<std::unique_ptr<detail::CaptureDevice>> detail::open_capture_device() {
    auto x = linux_x11::XConnection::open();
    if (!x) return tl::unexpected(x.error());
    return std::unique_ptr<detail::CaptureDevice>(
        std::make_unique<linux_x11::X11Device>(std::move(*x)));
}

}  // namespace platform
