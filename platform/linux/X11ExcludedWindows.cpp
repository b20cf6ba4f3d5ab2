/*
 * Keeps a model of the root window's children (stacking order, geometry, map state) and of which
 * windows carry the exclusion property, so that a captured monitor frame can have the marked
 * windows painted out. The model is built by scan() at the first hide() and then kept current by
 * note(), which the caller feeds with every event of the connection; until that scan, note()
 * ignores events. Each hide() first runs catch_up() to read windows that arrived since the last
 * frame and to find the root child holding each marked inner window. It then blacks out the
 * visible marked areas and repaints every other viewable child over them, bottom to top, from its
 * composite pixmap. Subwindow redirection starts on first need and the destructor undoes it.
 */
#include "platform/linux/X11ExcludedWindows.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace platform::linux_x11 {

// Selecting SubstructureNotify on the root makes the create, map, configure, circulate, gravity,
// reparent and destroy events of its children reach note().
ExcludedWindows::ExcludedWindows(XConnection& x) : x_(x), property_(x.atom(kExcludedProperty)) {
    XSelectInput(x_.display(), x_.root(), SubstructureNotifyMask);
}

ExcludedWindows::~ExcludedWindows() {
    // Only undoes a redirection that redirect() saw succeed.
    if (redirected_)
        XCompositeUnredirectSubwindows(x_.display(), x_.root(), CompositeRedirectAutomatic);
}

void ExcludedWindows::note(const XEvent& event) {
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
                    // The border counts on both sides: a 100 by 50 window with a border of 2 gives
                    // a 104 by 54 outer rectangle.
                    top->outer = {e.x, e.y, e.width + 2 * e.border_width,
                                  e.height + 2 * e.border_width};
                    // `above` is the sibling the window now sits directly over; None means the
                    // bottom, which is what place_above() takes None to mean.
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
            // PlaceOnTop moves the window above the current topmost entry; if it is already that
            // entry, place_above() sees sibling == w and leaves the order alone. PlaceOnBottom
            // passes None, meaning the bottom.
            if (event.xcirculate.event == root && find_top(event.xcirculate.window))
                place_above(event.xcirculate.window,
                            event.xcirculate.place == PlaceOnTop ? tops_.back().window : None);
            break;
        case ReparentNotify:
            reparented(event.xreparent.window, event.xreparent.parent);
            break;
        case PropertyNotify:
            // Only the presence of the property counts as the mark: a new value adds the window
            // and a deletion removes it, whatever the value.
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

std::vector<Rect> ExcludedWindows::hide(XImage* image, const Rect& monitor) {
    catch_up();
    std::vector<Rect> hidden;
    std::set<Window> excluded;
    // A marked window is either a root child itself or an inner window whose holder catch_up() has
    // just resolved; the holder is what gets hidden.
    for (Window w : marked_) {
        if (find_top(w)) {
            excluded.insert(w);
        } else if (auto in = holder_.find(w); in != holder_.end()) {
            excluded.insert(in->second);
        }
    }
    // Returning here, before redirect(), means the subwindows are never redirected while nothing
    // is marked.
    if (excluded.empty()) return {};
    for (const Top& top : tops_)
        if (top.viewable && excluded.contains(top.window) && !top.outer.intersect(monitor).empty())
            hidden.push_back(top.outer.intersect(monitor));
    // If redirection or the scratch reader fails, an empty list is returned and the image is left
    // as captured.
    if (hidden.empty() || !redirect() || !fit_scratch(monitor)) return {};
    for (const Rect& area : hidden) {
        fill_black(image, area, monitor);
        // tops_ runs bottom to top, so a higher window overwrites a lower one; input-only windows
        // have no content to draw.
        for (const Top& top : tops_) {
            if (!top.viewable || top.input_only || excluded.contains(top.window)) continue;
            const Rect part = top.outer.intersect(area);
            if (!part.empty()) paint(image, monitor, top, part);
        }
    }
    return hidden;
}

void ExcludedWindows::catch_up() {
    if (!scanned_) scan();
    // The set is swapped out before reading because read() can call forget(), which erases from
    // unread_.
    for (Window w : std::exchange(unread_, {})) read(w);
    for (auto it = holder_.begin(); it != holder_.end();) {
        // Only marked entries whose holder is still unknown are looked up, so the tree queries of
        // top_holding() happen only when needed.
        if (it->second != None || !marked_.contains(it->first)) {
            ++it;
            continue;
        }
        const Window top = top_holding(it->first);
        if (top == None) {
            // An entry whose window is gone or no longer under a tracked child is dropped.
            it = holder_.erase(it);
        } else {
            it->second = top;
            ++it;
        }
    }
}

void ExcludedWindows::scan() {
    // Set first, so a failed tree query is not repeated on every frame.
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
    // The loop runs over a copy because read() may forget a vanished window and erase it from
    // tops_.
    for (Top& top : std::vector<Top>(tops_)) read(top.window);
    // _NET_CLIENT_LIST is the window manager's list of the clients it manages.
    auto clients = read_cardinals(x_, x_.root(), x_.atom("_NET_CLIENT_LIST"), XA_WINDOW);
    if (!clients) {  // a window manager that does not list them: every window in a frame
        // Without that list, every descendant of every child is followed and gets its holder at
        // once.
        for (const Top& top : std::vector<Top>(tops_)) follow_inside(top.window, top.window);
        return;
    }
    for (unsigned long c : *clients) {
        const Window client = Window(c);
        // A client that is itself a child of the root is already tracked.
        if (find_top(client)) continue;
        follow(client);
        holder_.emplace(client, None);  // looked up once it carries the mark
        if (read_cardinals(x_, client, property_, XA_CARDINAL)) marked_.insert(client);
    }
}

void ExcludedWindows::follow_inside(Window w, Window top) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_.display(), w, &root_return, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        follow(children[i]);
        // Every window at any depth gets the child passed down from the top of the recursion as
        // its holder.
        holder_[children[i]] = top;
        if (read_cardinals(x_, children[i], property_, XA_CARDINAL)) marked_.insert(children[i]);
        follow_inside(children[i], top);
    }
    if (children) XFree(children);
}

void ExcludedWindows::follow(Window w) {
    XSelectInput(x_.display(), w, PropertyChangeMask | StructureNotifyMask);
}

void ExcludedWindows::came_to_root(Window w) {
    // A window at the root is now its own top, so any holder entry would be stale.
    holder_.erase(w);
    // The X server puts a created or reparented window on top of its siblings, so it goes at the
    // back of tops_.
    if (!find_top(w)) tops_.push_back({w});
    follow(w);
    unread_.insert(w);
}

void ExcludedWindows::reparented(Window w, Window parent) {
    if (parent == x_.root()) return came_to_root(w);
    std::erase_if(tops_, [&](const Top& t) { return t.window == w; });
    // If the new parent is a tracked child, the holder is known now.
    holder_[w] = find_top(parent) ? parent : None;  // else looked up once it is marked
}

void ExcludedWindows::forget(Window w) {
    std::erase_if(tops_, [&](const Top& t) { return t.window == w; });
    marked_.erase(w);
    holder_.erase(w);
    unread_.erase(w);
    // Windows that were held by w become unknown again and are looked up at the next frame if they
    // are marked.
    for (auto& [inner, top] : holder_)
        if (top == w) top = None;
}

void ExcludedWindows::read(Window w) {
    if (Top* top = find_top(w)) {
        XWindowAttributes a;
        // A failed attribute read means the window is gone.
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

Window ExcludedWindows::top_holding(Window w) {
    // Walks up the parents, at most 64 levels. The answer is the window directly below the root,
    // but only if it is tracked.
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

ExcludedWindows::Top* ExcludedWindows::find_top(Window w) {
    auto it = std::find_if(tops_.begin(), tops_.end(), [&](const Top& t) { return t.window == w; });
    return it == tops_.end() ? nullptr : &*it;
}

void ExcludedWindows::place_above(Window w, Window sibling) {
    auto it = std::find_if(tops_.begin(), tops_.end(), [&](const Top& t) { return t.window == w; });
    // Given [A, B, C], place_above(A, B) erases A to get [B, C], finds B and inserts after it,
    // giving [B, A, C]. A sibling that cannot be found puts the window on top.
    if (it == tops_.end() || sibling == w) return;
    const Top moved = *it;
    tops_.erase(it);
    if (sibling == None) {
        tops_.insert(tops_.begin(), moved);
        return;
    }
    auto below =
        std::find_if(tops_.begin(), tops_.end(), [&](const Top& t) { return t.window == sibling; });
    tops_.insert(below == tops_.end() ? below : below + 1, moved);  // unknown: on top
}

bool ExcludedWindows::fit_scratch(const Rect& monitor) {
    // The reader is kept while the monitor size is unchanged; its shared segment must hold the
    // largest area paint() reads.
    if (scratch_ && scratch_->width() == monitor.width && scratch_->height() == monitor.height)
        return true;
    Display* display = x_.display();
    auto scratch = ImageReader::create(x_, DefaultVisual(display, DefaultScreen(display)),
                                       DefaultDepth(display, DefaultScreen(display)), monitor.width,
                                       monitor.height);
    // If creation fails (for example, a default visual that is not 32-bit BGRA), scratch_ is
    // cleared and hide() paints nothing.
    scratch_ = scratch ? std::move(*scratch) : nullptr;
    return scratch_ != nullptr;
}

bool ExcludedWindows::redirect() {
    if (!redirected_) {
        const unsigned long mark = x_.mark();
        XCompositeRedirectSubwindows(x_.display(), x_.root(), CompositeRedirectAutomatic);
        // The mark and sync catch an error that the server reports only asynchronously. On failure
        // redirected_ stays false, so the next frame tries again.
        redirected_ = x_.sync_error_since(mark) == 0;
    }
    return redirected_;
}

void ExcludedWindows::fill_black(XImage* image, const Rect& area, const Rect& monitor) {
    // `area` lies inside `monitor` because it is an intersection with it, so subtracting the
    // monitor origin gives image rows and columns. Each pixel is 32 bits, and 0xFF000000 is opaque
    // black.
    for (int y = area.y; y < area.y + area.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(image->data + std::size_t(y - monitor.y) *
                                                                       image->bytes_per_line);
        std::fill(row + (area.x - monitor.x), row + (area.x - monitor.x + area.width), 0xFF000000u);
    }
}

void ExcludedWindows::paint(XImage* image, const Rect& monitor, const Top& c, const Rect& part) {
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
                reinterpret_cast<std::uint32_t*>(image->data + std::size_t(part.y - monitor.y + y) *
                                                                   image->bytes_per_line) +
                (part.x - monitor.x);
            for (int x = 0; x < part.width; ++x)
                to[x] = c.depth == 32 ? over(from[x], to[x]) : from[x] | 0xFF000000u;
        }
    }
    // A new pixmap is named on each call and freed here, since a resize gives the window a new
    // pixmap.
    XFreePixmap(x_.display(), pixmap);
}

std::uint32_t ExcludedWindows::over(std::uint32_t top, std::uint32_t bottom) {
    // Each channel becomes top + bottom × (255 − alpha) / 255, rounded and clamped. With alpha
    // 0x80 and a bottom channel of 200, keep is 127 and the result is top + (25400 + 127) / 255 =
    // top + 100. An opaque bottom's alpha becomes 128 + 127 = 255.
    const std::uint32_t keep = 255 - (top >> 24);
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t channel =
            ((top >> shift) & 0xFF) + (((bottom >> shift) & 0xFF) * keep + 127) / 255;
        out |= std::min<std::uint32_t>(channel, 255) << shift;
    }
    return out;
}

}  // namespace platform::linux_x11
