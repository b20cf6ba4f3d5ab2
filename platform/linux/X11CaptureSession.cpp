// The X11 capture back end's capture threads: a monitor is copied by the server into shared
// pixmaps (MIT-SHM, Render; only what Damage reports changed), else read from the root window
// through MIT-SHM; a window from its XComposite pixmap (so a covered window still captures); once
// per refresh period. The pointer is drawn in through XFixes. A destroyed window or a monitor
// that left the RandR list closes the source.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/detail/CaptureBackend.h"
#include "platform/linux/X11Capture.h"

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

// Reads areas of a drawable into one image: through a shared-memory segment when the server
// can attach it, else with plain GetImage requests.
class ImageReader {
  public:
    static Result<std::unique_ptr<ImageReader>> create(XConnection& x, Visual* visual, int depth,
                                                       int width, int height) {
        if (depth != 24 && depth != 32)
            return fail("capturing a drawable of depth " + std::to_string(depth) +
                        " is not supported");
        if (visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
            visual->blue_mask != 0xFF || ImageByteOrder(x.display()) != LSBFirst)
            return fail("the X server's pixel layout is not 32-bit BGRA");
        auto reader =
            std::unique_ptr<ImageReader>(new ImageReader(x, visual, depth, width, height));
        reader->attach_shared_memory();
        return reader;
    }

    ~ImageReader() {
        drop_area();
        if (image_) XDestroyImage(image_);  // for a shared image this frees only the header
        if (shm_attached_) {
            XShmDetach(x_.display(), &shm_);
            XSync(x_.display(), False);  // before the segment goes
        }
        if (shm_.shmaddr) shmdt(shm_.shmaddr);
    }

    // Reads the area at (x, y) of `drawable`; false when the server refused (the drawable is gone,
    // unmapped or smaller).
    bool read(Drawable drawable, int x, int y) {
        if (shm_attached_) return XShmGetImage(x_.display(), drawable, image_, x, y, AllPlanes);
        XImage* image =
            XGetImage(x_.display(), drawable, x, y, width_, height_, AllPlanes, ZPixmap);
        if (!image) return false;
        if (image_) XDestroyImage(image_);
        image_ = image;
        return image_->bits_per_pixel == 32;
    }

    // Reads a width × height area at (x, y) of a drawable of any visual and depth, at most the
    // reader's own size, into memory apart from image(); null when the server refused. Valid until
    // the next read_area.
    const XImage* read_area(Drawable drawable, Visual* visual, int depth, int x, int y, int width,
                            int height) {
        drop_area();
        if (shm_attached_) {
            area_ = XShmCreateImage(x_.display(), visual, depth, ZPixmap, shm_.shmaddr, &shm_,
                                    width, height);
            if (!area_ || !XShmGetImage(x_.display(), drawable, area_, x, y, AllPlanes))
                return nullptr;
        } else {
            area_ = XGetImage(x_.display(), drawable, x, y, width, height, AllPlanes, ZPixmap);
            if (!area_) return nullptr;
        }
        return area_->bits_per_pixel == 32 ? area_ : nullptr;
    }

    [[nodiscard]] XImage* image() const { return image_; }
    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }
    [[nodiscard]] int depth() const { return depth_; }

  private:
    ImageReader(XConnection& x, Visual* visual, int depth, int width, int height)
        : x_(x), visual_(visual), depth_(depth), width_(width), height_(height) {}

    void attach_shared_memory() {
        if (!XShmQueryExtension(x_.display())) return;
        image_ = XShmCreateImage(x_.display(), visual_, depth_, ZPixmap, nullptr, &shm_, width_,
                                 height_);
        if (!image_) return;
        shm_.shmid =
            shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
            void* at = shmat(shm_.shmid, nullptr, 0);
            if (at != reinterpret_cast<void*>(-1)) {
                shm_.shmaddr = image_->data = static_cast<char*>(at);
                shm_.readOnly = False;
                const unsigned long mark = x_.mark();
                shm_attached_ = XShmAttach(x_.display(), &shm_) && x_.sync_error_since(mark) == 0;
            }
            shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides let go
        }
        if (!shm_attached_) {
            if (shm_.shmaddr) shmdt(shm_.shmaddr);
            shm_.shmaddr = nullptr;
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
    }

    void drop_area() {
        if (area_) XDestroyImage(area_);  // a shared image's header only
        area_ = nullptr;
    }

    XConnection& x_;
    Visual* visual_;
    int depth_, width_, height_;
    XShmSegmentInfo shm_{};
    bool shm_attached_ = false;
    XImage* image_ = nullptr;
    XImage* area_ = nullptr;
};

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
    static std::unique_ptr<ScreenCopier> create(XConnection& x, const Rect& area) {
        Display* display = x.display();
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        Bool pixmaps = False;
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
        copier->damage_ = XDamageCreate(display, x.root(), XDamageReportNonEmpty);
        copier->fresh_ = XFixesCreateRegion(display, nullptr, 0);
        copier->scratch_ = XFixesCreateRegion(display, nullptr, 0);
        XRectangle whole{short(area.x), short(area.y), static_cast<unsigned short>(area.width),
                         static_cast<unsigned short>(area.height)};
        for (Slot& slot : copier->slots_) {
            slot.stale = XFixesCreateRegion(display, &whole, 1);  // the first copy is whole
            if (!copier->attach(slot, argb)) return nullptr;
        }
        if (x.sync_error_since(mark) != 0) return nullptr;
        return copier;
    }

    ~ScreenCopier() {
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

    // Queues the copy of what changed into the pixmap that is not the current one.
    void queue() {
        Display* display = x_.display();
        queued_ = 1 - current_;
        Slot& slot = slots_[queued_];
        XDamageSubtract(display, damage_, None, fresh_);  // the damage since the last copy, cleared
        for (Slot& each : slots_) XFixesUnionRegion(display, each.stale, each.stale, fresh_);
        if (!slot.painted.empty()) {
            XFixesSetRegion(display, scratch_, slot.painted.data(), int(slot.painted.size()));
            XFixesUnionRegion(display, slot.stale, slot.stale, scratch_);
            slot.painted.clear();
        }
        XFixesSetPictureClipRegion(display, slot.picture, -area_.x, -area_.y, slot.stale);
        XRenderComposite(display, PictOpSrc, root_picture_, None, slot.picture, area_.x, area_.y, 0,
                         0, 0, 0, unsigned(area_.width), unsigned(area_.height));
        XFixesSetRegion(display, slot.stale, nullptr, 0);
        XFlush(display);
        slot.queued_at = std::chrono::steady_clock::now();
    }
    [[nodiscard]] bool queued() const { return queued_ >= 0; }
    // When the current image's copy was sent to the server, which makes it soon after unless it
    // is busy.
    [[nodiscard]] std::chrono::steady_clock::time_point queued_at() const {
        return slots_[current_].queued_at;
    }
    // Makes the queued copy the current image. Unless a reply of a request made after the copy
    // has arrived, this waits for the server.
    XImage* take(bool replied_since) {
        if (!replied_since) XSync(x_.display(), False);
        current_ = queued_;
        queued_ = -1;
        return slots_[current_].image;
    }
    // An area of the screen painted over in the current image: copied again with its next use.
    void painted(const Rect& r) {
        if (!r.empty())
            slots_[current_].painted.push_back(XRectangle{short(r.x), short(r.y),
                                                          static_cast<unsigned short>(r.width),
                                                          static_cast<unsigned short>(r.height)});
    }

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

    bool attach(Slot& slot, XRenderPictFormat* argb) {
        Display* display = x_.display();
        slot.image =
            XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                            DefaultDepth(display, DefaultScreen(display)), ZPixmap, nullptr,
                            &slot.shm, unsigned(area_.width), unsigned(area_.height));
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
        slot.attached = XShmAttach(display, &slot.shm);
        if (!slot.attached) return false;
        slot.pixmap = XShmCreatePixmap(display, x_.root(), slot.shm.shmaddr, &slot.shm,
                                       unsigned(area_.width), unsigned(area_.height), 32);
        slot.picture = XRenderCreatePicture(display, slot.pixmap, argb, 0, nullptr);
        return slot.pixmap != None && slot.picture != None;
    }

    XConnection& x_;
    Rect area_;
    Picture root_picture_ = None;
    Damage damage_ = None;
    XserverRegion fresh_ = None, scratch_ = None;
    Slot slots_[2];
    int current_ = 1;  // the slot last taken
    int queued_ = -1;  // the slot of a queued copy, -1 for none
};

// Leaves the windows marked excluded out of a monitor's frames: their areas are painted again
// from the windows beneath, read from the windows' own pixmaps (the root's children are
// redirected for that while a marked window is on the monitor). Where nothing lies beneath, the
// area is black: the root's background is not readable.
//
// What it needs of the screen, the root's children (stacking, geometry, map state) and which
// windows carry the mark, is read once, at the first frame, and then followed through events:
// structure notifications of the root, and property and structure notifications of every window
// that is or was a child of the root, or that the window manager lists as a client (a client
// keeps what we selected on it when its window manager puts it in a frame). So a frame sends no
// request for them; only a window that came to the root since the last frame is read, once.
class ExcludedWindows {
  public:
    explicit ExcludedWindows(XConnection& x) : x_(x), property_(x.atom(kExcludedProperty)) {
        XSelectInput(x_.display(), x_.root(), SubstructureNotifyMask);
    }
    ~ExcludedWindows() {
        if (redirected_)
            XCompositeUnredirectSubwindows(x_.display(), x_.root(), CompositeRedirectAutomatic);
    }

    // An event of the connection, in the order the server sent them.
    void note(const XEvent& event) {
        if (!scanned_) return;  // the first frame's scan reads all that these events tell
        const Window root = x_.root();
        switch (event.type) {
            case CreateNotify:
                if (event.xcreatewindow.parent == root) came_to_root(event.xcreatewindow.window);
                break;
            case DestroyNotify:
                forget(event.xdestroywindow.window);
                break;
            case MapNotify:
                if (event.xmap.event == root)
                    if (Top* top = find_top(event.xmap.window)) top->viewable = true;
                break;
            case UnmapNotify:
                if (event.xunmap.event == root)
                    if (Top* top = find_top(event.xunmap.window)) top->viewable = false;
                break;
            case ConfigureNotify:
                if (event.xconfigure.event == root) {
                    const auto& e = event.xconfigure;
                    if (Top* top = find_top(e.window)) {
                        top->outer = {e.x, e.y, e.width + 2 * e.border_width,
                                      e.height + 2 * e.border_width};
                        place_above(e.window, e.above);
                    }
                }
                break;
            case GravityNotify:
                if (event.xgravity.event == root)
                    if (Top* top = find_top(event.xgravity.window))
                        top->outer.x = event.xgravity.x, top->outer.y = event.xgravity.y;
                break;
            case CirculateNotify:
                if (event.xcirculate.event == root && find_top(event.xcirculate.window))
                    place_above(event.xcirculate.window,
                                event.xcirculate.place == PlaceOnTop ? tops_.back().window : None);
                break;
            case ReparentNotify:
                reparented(event.xreparent.window, event.xreparent.parent);
                break;
            case PropertyNotify:
                if (event.xproperty.atom == property_) {
                    if (event.xproperty.state == PropertyNewValue)
                        marked_.insert(event.xproperty.window);
                    else
                        marked_.erase(event.xproperty.window);
                }
                break;
            default:
                break;
        }
    }

    // Repaints the marked windows' areas of `image`, which shows `monitor`; answers the areas
    // painted, in screen coordinates.
    std::vector<Rect> hide(XImage* image, const Rect& monitor) {
        catch_up();
        std::vector<Rect> hidden;
        std::set<Window> excluded;
        for (Window w : marked_) {
            if (find_top(w)) {
                excluded.insert(w);
            } else if (auto in = holder_.find(w); in != holder_.end()) {
                excluded.insert(in->second);
            }
        }
        if (excluded.empty()) return {};
        for (const Top& top : tops_)
            if (top.viewable && excluded.contains(top.window) &&
                !top.outer.intersect(monitor).empty())
                hidden.push_back(top.outer.intersect(monitor));
        if (hidden.empty() || !redirect() || !fit_scratch(monitor)) return {};
        for (const Rect& area : hidden) {
            fill_black(image, area, monitor);
            for (const Top& top : tops_) {
                if (!top.viewable || top.input_only || excluded.contains(top.window)) continue;
                const Rect part = top.outer.intersect(area);
                if (!part.empty()) paint(image, monitor, top, part);
            }
        }
        return hidden;
    }

  private:
    // A child of the root.
    struct Top {
        Window window = None;
        Rect outer;  // including the border
        Visual* visual = nullptr;
        int depth = 0;
        bool viewable = false;
        bool input_only = false;
    };

    // Reads what the events cannot tell: everything at the first frame, then the windows that
    // came to the root since (their attributes and marks, read after we selected their events,
    // so that no later change is missed) and the frames of marked windows that moved into one.
    void catch_up() {
        if (!scanned_) scan();
        for (Window w : std::exchange(unread_, {})) read(w);
        for (auto it = holder_.begin(); it != holder_.end();) {
            if (it->second != None || !marked_.contains(it->first)) {
                ++it;
                continue;
            }
            const Window top = top_holding(it->first);
            if (top == None) {
                it = holder_.erase(it);
            } else {
                it->second = top;
                ++it;
            }
        }
    }

    // The root's children, their marks, and the marks of the clients that the window manager
    // put in frames (found in its client list).
    void scan() {
        scanned_ = true;
        Display* display = x_.display();
        Window root_return, parent;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, x_.root(), &root_return, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            if (!find_top(children[i])) tops_.push_back({children[i]});
            follow(children[i]);
        }
        if (children) XFree(children);
        for (Top& top : std::vector<Top>(tops_)) read(top.window);
        auto clients = read_cardinals(x_, x_.root(), x_.atom("_NET_CLIENT_LIST"), XA_WINDOW);
        if (!clients) {  // a window manager that does not list them: every window in a frame
            for (const Top& top : std::vector<Top>(tops_)) follow_inside(top.window, top.window);
            return;
        }
        for (unsigned long c : *clients) {
            const Window client = Window(c);
            if (find_top(client)) continue;
            follow(client);
            holder_.emplace(client, None);  // looked up once it carries the mark
            if (read_cardinals(x_, client, property_, XA_CARDINAL)) marked_.insert(client);
        }
    }

    // Follows the windows inside `w`, a window in the root's child `top`, with their marks.
    void follow_inside(Window w, Window top) {
        Window root_return, parent;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x_.display(), w, &root_return, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            follow(children[i]);
            holder_[children[i]] = top;
            if (read_cardinals(x_, children[i], property_, XA_CARDINAL))
                marked_.insert(children[i]);
            follow_inside(children[i], top);
        }
        if (children) XFree(children);
    }

    // Selects the events that tell a window's mark and parent.
    void follow(Window w) {
        XSelectInput(x_.display(), w, PropertyChangeMask | StructureNotifyMask);
    }

    // A window that became a child of the root (created there or moved there): on top, read at
    // the next frame.
    void came_to_root(Window w) {
        holder_.erase(w);
        if (!find_top(w)) tops_.push_back({w});
        follow(w);
        unread_.insert(w);
    }

    void reparented(Window w, Window parent) {
        if (parent == x_.root()) return came_to_root(w);
        std::erase_if(tops_, [&](const Top& t) { return t.window == w; });
        holder_[w] = find_top(parent) ? parent : None;  // else looked up once it is marked
    }

    void forget(Window w) {
        std::erase_if(tops_, [&](const Top& t) { return t.window == w; });
        marked_.erase(w);
        holder_.erase(w);
        unread_.erase(w);
        for (auto& [inner, top] : holder_)
            if (top == w) top = None;
    }

    // Reads a window that came to the root: its mark, and its attributes while it is still a
    // child of the root (a window manager may have put it in a frame meanwhile). One that is
    // gone is dropped.
    void read(Window w) {
        if (Top* top = find_top(w)) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(x_.display(), w, &a)) return forget(w);
            top = find_top(w);
            top->outer = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
            top->visual = a.visual;
            top->depth = a.depth;
            top->viewable = a.map_state == IsViewable;
            top->input_only = a.c_class == InputOnly;
        }
        if (read_cardinals(x_, w, property_, XA_CARDINAL))
            marked_.insert(w);
        else
            marked_.erase(w);
    }

    // The child of the root that holds `w`, None when `w` is gone or is no longer below one.
    Window top_holding(Window w) {
        for (int depth = 0; depth < 64; ++depth) {
            Window root_return, parent = None;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(x_.display(), w, &root_return, &parent, &children, &count)) return None;
            if (children) XFree(children);
            if (parent == x_.root()) return find_top(w) ? w : None;
            if (parent == None) return None;
            w = parent;
        }
        return None;
    }

    Top* find_top(Window w) {
        auto it =
            std::find_if(tops_.begin(), tops_.end(), [&](const Top& t) { return t.window == w; });
        return it == tops_.end() ? nullptr : &*it;
    }

    // Restacks `w` right above `sibling` (None: at the bottom).
    void place_above(Window w, Window sibling) {
        auto it =
            std::find_if(tops_.begin(), tops_.end(), [&](const Top& t) { return t.window == w; });
        if (it == tops_.end() || sibling == w) return;
        const Top moved = *it;
        tops_.erase(it);
        if (sibling == None) {
            tops_.insert(tops_.begin(), moved);
            return;
        }
        auto below = std::find_if(tops_.begin(), tops_.end(),
                                  [&](const Top& t) { return t.window == sibling; });
        tops_.insert(below == tops_.end() ? below : below + 1, moved);  // unknown: on top
    }

    // A reader as large as the monitor for the areas beneath, made on first need.
    bool fit_scratch(const Rect& monitor) {
        if (scratch_ && scratch_->width() == monitor.width && scratch_->height() == monitor.height)
            return true;
        Display* display = x_.display();
        auto scratch = ImageReader::create(x_, DefaultVisual(display, DefaultScreen(display)),
                                           DefaultDepth(display, DefaultScreen(display)),
                                           monitor.width, monitor.height);
        scratch_ = scratch ? std::move(*scratch) : nullptr;
        return scratch_ != nullptr;
    }

    bool redirect() {
        if (!redirected_) {
            const unsigned long mark = x_.mark();
            XCompositeRedirectSubwindows(x_.display(), x_.root(), CompositeRedirectAutomatic);
            redirected_ = x_.sync_error_since(mark) == 0;
        }
        return redirected_;
    }

    static void fill_black(XImage* image, const Rect& area, const Rect& monitor) {
        for (int y = area.y; y < area.y + area.height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(image->data + std::size_t(y - monitor.y) *
                                                                           image->bytes_per_line);
            std::fill(row + (area.x - monitor.x), row + (area.x - monitor.x + area.width),
                      0xFF000000u);
        }
    }

    // Paints `part` of child `c` from its pixmap, blending a window with an alpha channel.
    void paint(XImage* image, const Rect& monitor, const Top& c, const Rect& part) {
        // A window unmapped meanwhile has no pixmap: the read below then fails and nothing is
        // painted.
        const Pixmap pixmap = XCompositeNameWindowPixmap(x_.display(), c.window);
        const XImage* area = scratch_->read_area(pixmap, c.visual, c.depth, part.x - c.outer.x,
                                                 part.y - c.outer.y, part.width, part.height);
        if (area) {
            for (int y = 0; y < part.height; ++y) {
                const auto* from = reinterpret_cast<const std::uint32_t*>(
                    area->data + std::size_t(y) * area->bytes_per_line);
                auto* to =
                    reinterpret_cast<std::uint32_t*>(
                        image->data + std::size_t(part.y - monitor.y + y) * image->bytes_per_line) +
                    (part.x - monitor.x);
                for (int x = 0; x < part.width; ++x)
                    to[x] = c.depth == 32 ? over(from[x], to[x]) : from[x] | 0xFF000000u;
            }
        }
        XFreePixmap(x_.display(), pixmap);
    }

    // Premultiplied `top` over `bottom`.
    static std::uint32_t over(std::uint32_t top, std::uint32_t bottom) {
        const std::uint32_t keep = 255 - (top >> 24);
        std::uint32_t out = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            const std::uint32_t channel =
                ((top >> shift) & 0xFF) + (((bottom >> shift) & 0xFF) * keep + 127) / 255;
            out |= std::min<std::uint32_t>(channel, 255) << shift;
        }
        return out;
    }

    XConnection& x_;
    Atom property_;
    std::unique_ptr<ImageReader> scratch_;
    bool redirected_ = false;
    bool scanned_ = false;
    std::vector<Top> tops_;            // the root's children, bottom to top
    std::set<Window> marked_;          // followed windows that carry the mark
    std::map<Window, Window> holder_;  // a followed window inside a frame: the root's child
                                       // holding it (None until it is needed and looked up)
    std::set<Window> unread_;          // windows that came to the root, read at the next frame
};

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
    const int origin_x = cursor->x - cursor->xhot - left, origin_y = cursor->y - cursor->yhot - top;
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int y = origin_y + cy;
        if (y < 0 || y >= image->height) continue;
        auto* row =
            reinterpret_cast<std::uint8_t*>(image->data + std::size_t(y) * image->bytes_per_line);
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int px = origin_x + cx;
            if (px < 0 || px >= image->width) continue;
            const auto argb =
                std::uint32_t(cursor->pixels[cy * cursor->width + cx]);  // premultiplied
            const unsigned alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* p = row + px * 4;
            const unsigned keep = 255 - alpha;
            p[0] = std::uint8_t((argb & 0xFF) + (p[0] * keep + 127) / 255);
            p[1] = std::uint8_t(((argb >> 8) & 0xFF) + (p[1] * keep + 127) / 255);
            p[2] = std::uint8_t(((argb >> 16) & 0xFF) + (p[2] * keep + 127) / 255);
            p[3] = std::uint8_t(alpha + (p[3] * keep + 127) / 255);
        }
    }
    XFree(cursor);
    return area;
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
