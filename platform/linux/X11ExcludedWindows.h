// The tracker of the other windows on the screen, for a monitor capture that must leave the
// windows marked excluded (the client's overlays) out of its frames. Used by one capture thread,
// on its connection.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/linux/X11Capture.h"
#include "platform/linux/X11ScreenImages.h"

namespace platform::linux_x11 {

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
    explicit ExcludedWindows(XConnection& x);
    ~ExcludedWindows();

    // An event of the connection, in the order the server sent them.
    void note(const XEvent& event);

    // Repaints the marked windows' areas of `image`, which shows `monitor`; answers the areas
    // painted, in screen coordinates.
    std::vector<Rect> hide(XImage* image, const Rect& monitor);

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
    void catch_up();

    // The root's children, their marks, and the marks of the clients that the window manager
    // put in frames (found in its client list).
    void scan();

    // Follows the windows inside `w`, a window in the root's child `top`, with their marks.
    void follow_inside(Window w, Window top);

    // Selects the events that tell a window's mark and parent.
    void follow(Window w);

    // A window that became a child of the root (created there or moved there): on top, read at
    // the next frame.
    void came_to_root(Window w);

    void reparented(Window w, Window parent);

    void forget(Window w);

    // Reads a window that came to the root: its mark, and its attributes while it is still a
    // child of the root (a window manager may have put it in a frame meanwhile). One that is
    // gone is dropped.
    void read(Window w);

    // The child of the root that holds `w`, None when `w` is gone or is no longer below one.
    Window top_holding(Window w);

    Top* find_top(Window w);

    // Restacks `w` right above `sibling` (None: at the bottom).
    void place_above(Window w, Window sibling);

    // A reader as large as the monitor for the areas beneath, made on first need.
    bool fit_scratch(const Rect& monitor);

    bool redirect();

    static void fill_black(XImage* image, const Rect& area, const Rect& monitor);

    // Paints `part` of child `c` from its pixmap, blending a window with an alpha channel.
    void paint(XImage* image, const Rect& monitor, const Top& c, const Rect& part);

    // Premultiplied `top` over `bottom`.
    static std::uint32_t over(std::uint32_t top, std::uint32_t bottom);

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

}  // namespace platform::linux_x11
