// Reading the screen's pixels for the X11 capture back end: an image reader (a shared-memory
// segment the server fills, or plain GetImage requests), the screen copier that keeps a monitor's
// area in two shared pixmaps refreshed by Damage, and the passes over a read image (opaque
// pixels, the pointer drawn in). One capture thread uses each object, on its own connection.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/Result.h"
#include "platform/linux/X11Capture.h"

namespace platform::linux_x11 {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
    [[nodiscard]] Rect intersect(const Rect& o) const {
        const int left = std::max(x, o.x), top = std::max(y, o.y);
        const int right = std::min(x + width, o.x + o.width),
                  bottom = std::min(y + height, o.y + o.height);
        return {left, top, right - left, bottom - top};
    }
};

// Reads areas of a drawable into one image: through a shared-memory segment when the server
// can attach it, else with plain GetImage requests.
class ImageReader {
  public:
    static Result<std::unique_ptr<ImageReader>> create(XConnection& x, Visual* visual, int depth,
                                                       int width, int height);

    ~ImageReader();

    // Reads the area at (x, y) of `drawable`; false when the server refused (the drawable is gone,
    // unmapped or smaller).
    bool read(Drawable drawable, int x, int y);

    // Reads a width × height area at (x, y) of a drawable of any visual and depth, at most the
    // reader's own size, into memory apart from image(); null when the server refused. Valid until
    // the next read_area.
    const XImage* read_area(Drawable drawable, Visual* visual, int depth, int x, int y, int width,
                            int height);

    [[nodiscard]] XImage* image() const { return image_; }
    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }
    [[nodiscard]] int depth() const { return depth_; }

  private:
    ImageReader(XConnection& x, Visual* visual, int depth, int width, int height)
        : x_(x), visual_(visual), depth_(depth), width_(width), height_(height) {}

    void attach_shared_memory();

    void drop_area();

    XConnection& x_;
    Visual* visual_;
    int depth_, width_, height_;
    XShmSegmentInfo shm_{};
    bool shm_attached_ = false;
    XImage* image_ = nullptr;
    XImage* area_ = nullptr;
};

// Copies a monitor's area of the screen into two shared-memory pixmaps of depth 32 through
// Render, which makes every pixel opaque on the server's side. Each pixmap keeps its last frame;
// a copy refreshes only what changed since then: what the Damage extension reported on the
// root window, and what was painted into that frame here (the pointer, excluded windows).
// A copy is a request without a reply: the server fills one pixmap while the frame in the other
// is handed over, and any later reply (or a sync) tells that the copy is complete. Null from
// create() when the server cannot share pixmaps or lacks Render or Damage; the caller then reads
// with an ImageReader.
class ScreenCopier {
  public:
    static std::unique_ptr<ScreenCopier> create(XConnection& x, const Rect& area);

    ~ScreenCopier();

    // Queues the copy of what changed into the pixmap that is not the current one.
    void queue();
    [[nodiscard]] bool queued() const { return queued_ >= 0; }
    // When the current image's copy was sent to the server, which makes it soon after unless it
    // is busy.
    [[nodiscard]] std::chrono::steady_clock::time_point queued_at() const;
    // Makes the queued copy the current image. Unless a reply of a request made after the copy
    // has arrived, this waits for the server.
    XImage* take(bool replied_since);
    // An area of the screen painted over in the current image: copied again with its next use.
    void painted(const Rect& r);

  private:
    struct Slot {
        XShmSegmentInfo shm{};
        bool attached = false;
        XImage* image = nullptr;  // a header over the segment, for the pixel passes
        Pixmap pixmap = None;
        Picture picture = None;
        XserverRegion stale = None;       // screen areas that changed since this slot's last copy
        std::vector<XRectangle> painted;  // screen areas painted over since then
        std::chrono::steady_clock::time_point queued_at{};  // its last copy sent
    };

    ScreenCopier(XConnection& x, const Rect& area) : x_(x), area_(area) {}

    bool attach(Slot& slot, XRenderPictFormat* argb);

    XConnection& x_;
    Rect area_;
    Picture root_picture_ = None;
    Damage damage_ = None;
    XserverRegion fresh_ = None, scratch_ = None;
    Slot slots_[2];
    int current_ = 1;  // the slot last taken
    int queued_ = -1;  // the slot of a queued copy, -1 for none
};

// Without an alpha channel the fourth byte is undefined: make every pixel opaque.
void make_opaque(XImage* image);

// Draws the pointer over `image`, whose top-left corner is at (left, top) on the screen; answers
// the pointer's area on the screen (empty when there is no pointer image).
Rect draw_pointer(XConnection& x, XImage* image, int left, int top);

}  // namespace platform::linux_x11
