/*
 * Copies screen contents into client memory for capture. ImageReader reads a drawable, or a part
 * of one, into a single shared-memory segment when MIT-SHM attaches, and falls back to XGetImage
 * otherwise; it accepts only depths 24 and 32 with a BGRA byte layout. ScreenCopier keeps two
 * slots, each an ARGB Render picture over a shared-memory pixmap. queue() composites only the
 * damaged and overpainted parts of its area into the slot not being read, and take() switches to
 * that slot once the server has done the work. make_opaque() and draw_pointer() then finish a
 * captured frame in place.
 */
#include "platform/linux/X11ScreenImages.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::linux_x11 {

Result<std::unique_ptr<ImageReader>> ImageReader::create(XConnection& x, Visual* visual, int depth,
                                                         int width, int height) {
    if (depth != 24 && depth != 32)
        return fail("capturing a drawable of depth " + std::to_string(depth) + " is not supported");
    // These masks with LSBFirst order mean each pixel sits in memory as bytes B, G, R and a fourth
    // byte.
    if (visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF ||
        ImageByteOrder(x.display()) != LSBFirst)
        return fail("the X server's pixel layout is not 32-bit BGRA");
    auto reader = std::unique_ptr<ImageReader>(new ImageReader(x, visual, depth, width, height));
    // If shared memory cannot be attached, the reader still works through XGetImage.
    reader->attach_shared_memory();
    return reader;
}

ImageReader::~ImageReader() {
    drop_area();
    if (image_) XDestroyImage(image_);  // for a shared image this frees only the header
    if (shm_attached_) {
        XShmDetach(x_.display(), &shm_);
        XSync(x_.display(), False);  // before the segment goes
    }
    // Drops this process's mapping. The segment was already marked for removal, so it is freed
    // once the server has detached.
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
}

bool ImageReader::read(Drawable drawable, int x, int y) {
    // The shared path fills the existing image in place; the fallback replaces it with a new one
    // on each call.
    if (shm_attached_) return XShmGetImage(x_.display(), drawable, image_, x, y, AllPlanes);
    XImage* image = XGetImage(x_.display(), drawable, x, y, width_, height_, AllPlanes, ZPixmap);
    if (!image) return false;
    if (image_) XDestroyImage(image_);
    image_ = image;
    // Callers read pixels as 32-bit words, so any other size is reported as a failure.
    return image_->bits_per_pixel == 32;
}

// The area image points at the start of the same segment as image_, so it overwrites that data and
// must fit in it. The pointer returned by a previous call is freed here.
const XImage* ImageReader::read_area(Drawable drawable, Visual* visual, int depth, int x, int y,
                                     int width, int height) {
    drop_area();
    if (shm_attached_) {
        area_ = XShmCreateImage(x_.display(), visual, depth, ZPixmap, shm_.shmaddr, &shm_, width,
                                height);
        if (!area_ || !XShmGetImage(x_.display(), drawable, area_, x, y, AllPlanes)) return nullptr;
    } else {
        area_ = XGetImage(x_.display(), drawable, x, y, width, height, AllPlanes, ZPixmap);
        if (!area_) return nullptr;
    }
    return area_->bits_per_pixel == 32 ? area_ : nullptr;
}

void ImageReader::attach_shared_memory() {
    if (!XShmQueryExtension(x_.display())) return;
    // The image is first made without data only to learn bytes_per_line, which sizes the segment.
    image_ =
        XShmCreateImage(x_.display(), visual_, depth_, ZPixmap, nullptr, &shm_, width_, height_);
    if (!image_) return;
    shm_.shmid =
        shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
    if (shm_.shmid >= 0) {
        void* at = shmat(shm_.shmid, nullptr, 0);
        if (at != reinterpret_cast<void*>(-1)) {
            shm_.shmaddr = image_->data = static_cast<char*>(at);
            shm_.readOnly = False;
            const unsigned long mark = x_.mark();
            // XShmAttach can succeed locally while the server rejects it later; the sync catches
            // that.
            shm_attached_ = XShmAttach(x_.display(), &shm_) && x_.sync_error_since(mark) == 0;
        }
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides let go
    }
    // On failure everything is released and image_ is left null, which selects the XGetImage path
    // in read().
    if (!shm_attached_) {
        if (shm_.shmaddr) shmdt(shm_.shmaddr);
        shm_.shmaddr = nullptr;
        image_->data = nullptr;
        XDestroyImage(image_);
        image_ = nullptr;
    }
}

void ImageReader::drop_area() {
    if (area_) XDestroyImage(area_);  // a shared image's header only
    area_ = nullptr;
}

std::unique_ptr<ScreenCopier> ScreenCopier::create(XConnection& x, const Rect& area) {
    Display* display = x.display();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    // Requires shared-memory pixmaps in ZPixmap format, Render, Damage and XFixes version 2 or
    // later; without any of them, there is no copier.
    if (!XShmQueryExtension(display) || !XShmQueryVersion(display, &major, &minor, &pixmaps) ||
        !pixmaps || XShmPixmapFormat(display) != ZPixmap ||
        !XRenderQueryExtension(display, &event_base, &error_base) ||
        !XDamageQueryExtension(display, &event_base, &error_base) ||
        !XFixesQueryExtension(display, &event_base, &error_base) ||
        !XFixesQueryVersion(display, &major, &minor) || major < 2)
        return nullptr;
    XRenderPictFormat* screen_format =
        XRenderFindVisualFormat(display, DefaultVisual(display, DefaultScreen(display)));
    XRenderPictFormat* argb = XRenderFindStandardFormat(display, PictStandardARGB32);
    if (!screen_format || !argb) return nullptr;
    auto copier = std::unique_ptr<ScreenCopier>(new ScreenCopier(x, area));
    const unsigned long mark = x.mark();
    XRenderPictureAttributes attributes{};
    attributes.subwindow_mode = IncludeInferiors;  // the screen as shown, windows included
    copier->root_picture_ =
        XRenderCreatePicture(display, x.root(), screen_format, CPSubwindowMode, &attributes);
    // The damage object gathers every change to the root; queue() takes it out each time.
    copier->damage_ = XDamageCreate(display, x.root(), XDamageReportNonEmpty);
    copier->fresh_ = XFixesCreateRegion(display, nullptr, 0);
    copier->scratch_ = XFixesCreateRegion(display, nullptr, 0);
    XRectangle whole{short(area.x), short(area.y), static_cast<unsigned short>(area.width),
                     static_cast<unsigned short>(area.height)};
    for (Slot& slot : copier->slots_) {
        // Each slot starts stale over the whole area, so its first copy is complete.
        slot.stale = XFixesCreateRegion(display, &whole, 1);  // the first copy is whole
        if (!copier->attach(slot, argb)) return nullptr;
    }
    // Any error raised by the requests above fails creation; the unique_ptr's destructor then
    // frees whatever was made.
    if (x.sync_error_since(mark) != 0) return nullptr;
    return copier;
}

ScreenCopier::~ScreenCopier() {
    Display* display = x_.display();
    for (Slot& slot : slots_) {
        if (slot.picture) XRenderFreePicture(display, slot.picture);
        if (slot.pixmap) XFreePixmap(display, slot.pixmap);
        if (slot.image) XDestroyImage(slot.image);  // the header only
        if (slot.attached) XShmDetach(display, &slot.shm);
        if (slot.stale) XFixesDestroyRegion(display, slot.stale);
    }
    if (root_picture_) XRenderFreePicture(display, root_picture_);
    if (damage_) XDamageDestroy(display, damage_);
    if (fresh_) XFixesDestroyRegion(display, fresh_);
    if (scratch_) XFixesDestroyRegion(display, scratch_);
    XSync(display, False);  // before the segments go
    for (Slot& slot : slots_)
        if (slot.shm.shmaddr) shmdt(slot.shm.shmaddr);
}

void ScreenCopier::queue() {
    Display* display = x_.display();
    // The slot not being read is filled; with two slots, that is 1 − current_.
    queued_ = 1 - current_;
    Slot& slot = slots_[queued_];
    XDamageSubtract(display, damage_, None, fresh_);  // the damage since the last copy, cleared
    // Every slot gets the new damage, because a slot filled two frames ago still lacks what
    // changed in both frames.
    for (Slot& each : slots_) XFixesUnionRegion(display, each.stale, each.stale, fresh_);
    // The pixmap shares memory with the image, so whatever the caller drew into this slot (such as
    // hidden windows or the pointer) replaced screen content and must be copied again.
    if (!slot.painted.empty()) {
        XFixesSetRegion(display, scratch_, slot.painted.data(), int(slot.painted.size()));
        XFixesUnionRegion(display, slot.stale, slot.stale, scratch_);
        slot.painted.clear();
    }
    // The stale region is in screen coordinates; the negative origin moves it onto the picture.
    // With the area at x 1920, screen x 2000 becomes picture x 80.
    XFixesSetPictureClipRegion(display, slot.picture, -area_.x, -area_.y, slot.stale);
    XRenderComposite(display, PictOpSrc, root_picture_, None, slot.picture, area_.x, area_.y, 0, 0,
                     0, 0, unsigned(area_.width), unsigned(area_.height));
    XFixesSetRegion(display, slot.stale, nullptr, 0);
    // Sends the copy without waiting for it; take() is where the wait happens.
    XFlush(display);
    slot.queued_at = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point ScreenCopier::queued_at() const {
    return slots_[current_].queued_at;
}

XImage* ScreenCopier::take(bool replied_since) {
    // Requests are handled in order, so a reply received since queue() means the copy is done;
    // otherwise XSync waits for it. This must follow a queue(), which set queued_.
    if (!replied_since) XSync(x_.display(), False);
    current_ = queued_;
    queued_ = -1;
    return slots_[current_].image;
}

void ScreenCopier::painted(const Rect& r) {
    // Recorded on the slot just taken, so the next queue() into that slot copies those rectangles
    // again.
    if (!r.empty())
        slots_[current_].painted.push_back(XRectangle{short(r.x), short(r.y),
                                                      static_cast<unsigned short>(r.width),
                                                      static_cast<unsigned short>(r.height)});
}

bool ScreenCopier::attach(Slot& slot, XRenderPictFormat* argb) {
    Display* display = x_.display();
    slot.image = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                                 DefaultDepth(display, DefaultScreen(display)), ZPixmap, nullptr,
                                 &slot.shm, unsigned(area_.width), unsigned(area_.height));
    // The pixmap and the image share the memory, so rows must be packed with no padding at exactly
    // 4 bytes per pixel.
    if (!slot.image || slot.image->bits_per_pixel != 32 ||
        slot.image->bytes_per_line != area_.width * 4)
        return false;
    slot.shm.shmid = shmget(IPC_PRIVATE, std::size_t(slot.image->bytes_per_line) * area_.height,
                            IPC_CREAT | 0600);
    if (slot.shm.shmid < 0) return false;
    void* at = shmat(slot.shm.shmid, nullptr, 0);
    shmctl(slot.shm.shmid, IPC_RMID, nullptr);  // freed once both sides let go
    if (at == reinterpret_cast<void*>(-1)) return false;
    slot.shm.shmaddr = slot.image->data = static_cast<char*>(at);
    slot.shm.readOnly = False;
    // An error the server reports later is caught by the error check in create().
    slot.attached = XShmAttach(display, &slot.shm);
    if (!slot.attached) return false;
    slot.pixmap = XShmCreatePixmap(display, x_.root(), slot.shm.shmaddr, &slot.shm,
                                   unsigned(area_.width), unsigned(area_.height), 32);
    slot.picture = XRenderCreatePicture(display, slot.pixmap, argb, 0, nullptr);
    return slot.pixmap != None && slot.picture != None;
}

// Without an alpha channel the fourth byte is undefined: make every pixel opaque.
void make_opaque(XImage* image) {
    // Locals: a store through the pixel pointer could otherwise alias the image's own fields.
    const std::size_t width = std::size_t(image->width), pitch = std::size_t(image->bytes_per_line);
    const int height = image->height;
    char* data = image->data;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * pitch);
        std::size_t x = 0;
#if defined(__SSE2__)
        const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
        // Four pixels per step, with unaligned loads and stores because rows carry no alignment
        // guarantee. The scalar loop finishes the rest: a width of 1922 takes 480 steps, then 2
        // single pixels.
        for (; x + 4 <= width; x += 4) {
            auto* at = reinterpret_cast<__m128i*>(row + x);
            _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), alpha));
        }
#endif
        for (; x < width; ++x) row[x] |= 0xFF000000u;
    }
}

// Draws the pointer over `image`, whose top-left corner is at (left, top) on the screen; answers
// the pointer's area on the screen (empty when there is no pointer image).
Rect draw_pointer(XConnection& x, XImage* image, int left, int top) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(x.display());
    if (!cursor) return {};
    const Rect area{cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width,
                    cursor->height};
    // The image origin of the cursor is its hotspot-adjusted position: a pointer at (500, 300)
    // with its hotspot at (4, 4) over an image at (0, 0) starts at (496, 296).
    const int origin_x = cursor->x - cursor->xhot - left, origin_y = cursor->y - cursor->yhot - top;
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int y = origin_y + cy;
        if (y < 0 || y >= image->height) continue;
        auto* row =
            reinterpret_cast<std::uint8_t*>(image->data + std::size_t(y) * image->bytes_per_line);
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int px = origin_x + cx;
            if (px < 0 || px >= image->width) continue;
            // Xlib stores each cursor pixel in an unsigned long that holds one 32-bit ARGB value.
            const auto argb =
                std::uint32_t(cursor->pixels[cy * cursor->width + cx]);  // premultiplied
            const unsigned alpha = argb >> 24;
            if (alpha == 0) continue;
            // In BGRA memory order, byte 0 is blue and byte 3 is alpha. Each byte is blended as
            // the premultiplied cursor over the pixel: c + p × (255 − alpha) / 255, rounded.
            std::uint8_t* p = row + px * 4;
            const unsigned keep = 255 - alpha;
            p[0] = std::uint8_t((argb & 0xFF) + (p[0] * keep + 127) / 255);
            p[1] = std::uint8_t(((argb >> 8) & 0xFF) + (p[1] * keep + 127) / 255);
            p[2] = std::uint8_t(((argb >> 16) & 0xFF) + (p[2] * keep + 127) / 255);
            p[3] = std::uint8_t(alpha + (p[3] * keep + 127) / 255);
        }
    }
    // The cursor image came from Xlib and is released here, after the loop has read its pixels.
    XFree(cursor);
    return area;
}

}  // namespace platform::linux_x11
