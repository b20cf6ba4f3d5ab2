// A transparent window without a compositing manager (BareTransparency.h).
#include "BareTransparency.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform::linux_x11 {
namespace {

// How long the windows beneath a window hidden by an empty shape take to paint themselves again
// before the screen is read as its backdrop.
constexpr guint kBackdropDelayMs = 150;
// How long the shape of what the page paints waits after the page's last paint: a burst of
// paints is looked at once.
constexpr guint kShapeDelayMs = 50;
// A page shown again may paint a while later without telling (a window shaped out is obscured,
// and its page may not paint until it is not): it is looked at this many more times, this far
// apart, after the window begins to let the pointer through or is shown doing so.
constexpr int kLaterLooks = 3;
constexpr guint kLaterLookMs = 400;
// How long a window shown when a compositing manager takes the display's selection stays as
// without one: the manager draws its clear pixels black until its first frames are done, which
// takes up to about two seconds on busy cores.
constexpr guint kTakeoverMs = 3000;
// A pixel of the page at least this opaque is part of the shape.
constexpr std::uint32_t kOpaqueAlpha = 128;

// Which of the window's device pixels are part of its shape, a bit each (least significant bit
// first, rows of whole bytes): what the X server takes as a bitmap, whatever the drawing's
// density.
struct Mask {
    int width = 0, height = 0;
    int row_bytes = 0;
    std::vector<unsigned char> bits;

    void reset(int w, int h) {
        width = std::max(w, 0);
        height = std::max(h, 0);
        row_bytes = (width + 7) / 8;
        bits.assign(std::size_t(row_bytes) * height, 0);
    }
    void clear() { std::fill(bits.begin(), bits.end(), 0); }
    [[nodiscard]] bool empty() const {
        return std::all_of(bits.begin(), bits.end(), [](unsigned char b) { return b == 0; });
    }
    // Sets the pixels [x0, x1) of row y; answers whether any was not set.
    bool set_run(int y, int x0, int x1) {
        x0 = std::max(x0, 0);
        x1 = std::min(x1, width);
        if (y < 0 || y >= height || x0 >= x1) return false;
        unsigned char* row = bits.data() + std::size_t(y) * row_bytes;
        bool grew = false;
        for (int x = x0; x < x1; ++x) {
            const unsigned char bit = static_cast<unsigned char>(1u << (x & 7));
            grew |= !(row[x >> 3] & bit);
            row[x >> 3] |= bit;
        }
        return grew;
    }
};

// Sets in `mask` the pixels of `image` (ARGB32) at least half opaque; the image's pixels are
// `factor` mask pixels each and its origin lies at (dx, dy) in the mask. Answers whether any
// pixel was not set before.
bool add_opaque(Mask& mask, cairo_surface_t* image, int factor, int dx, int dy) {
    if (cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) return false;
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    bool grew = false;
    for (int y = 0; data && y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        for (int x = 0; x < width;) {
            if ((row[x] >> 24) < kOpaqueAlpha) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < width && (row[x] >> 24) >= kOpaqueAlpha) ++x;
            for (int k = 0; k < factor; ++k)
                grew |= mask.set_run(y * factor + dy + k, start * factor + dx, x * factor + dx);
        }
    }
    return grew;
}

}  // namespace

struct BareTransparency::Impl {
    GtkWindow* window;
    WebKitWebView* view;
    bool click_through = false;
    guint backdrop_timer = 0;
    cairo_surface_t* backdrop = nullptr;  // the screen beneath, while the window takes the pointer
    int width = 0, height = 0;            // the window's size when last configured
    // What the page painted when last looked at, while the window lets the pointer through: the
    // window paints it under the page, so that the pixels of the shape never wait for the page to
    // paint again (a page hidden by an empty shape may keep nothing to paint).
    cairo_surface_t* page = nullptr;
    // The shape: what the page painted when last looked at.
    Mask painted;
    Pixmap painted_bitmap = None;  // `painted` on the server, at its size
    double page_scale = 1;         // what `page` is scaled by to paint at the window's scale
    int page_x = 0, page_y = 0;    // where the page lies in the window
    guint shape_timer = 0;
    GCancellable* snapshot = nullptr;  // the page's snapshot in progress
    bool snapshot_again = false;       // the page painted again meanwhile
    int later_looks = 0;               // looks still to take after the window was shown
    bool shaped = false;               // a bounding shape set here is on the window
    // What the X server exposed of the window in its current series of exposures (device
    // pixels): a shape of many rectangles is exposed as many rectangles, which the window takes
    // as one.
    GdkRectangle exposed{};
    // A compositing manager is taking over: the window stays as without one meanwhile.
    guint takeover_timer = 0;

    Impl(GtkWindow* w, WebKitWebView* v) : window(w), view(v) {}

    [[nodiscard]] bool bare() const {
        return takeover_timer ||
               !gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window)));
    }
    [[nodiscard]] bool mapped() const { return gtk_widget_get_mapped(GTK_WIDGET(window)); }

    [[nodiscard]] Display* display() const {
        return gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(window)));
    }

    // The window's bounding shape: nothing, the whole window (`shape_whole`), or the page's
    // painted pixels (`shape_painted`). A window never shaped here is not sent "whole": a shape
    // request, even one that changes nothing, makes a compositing manager look at the window
    // anew (as it may, at the window's map, before the window asked it for no shadow).
    void shape_empty() {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
        shaped = true;
        XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0,
                                nullptr, 0, ShapeSet, Unsorted);
    }
    void shape_whole() {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !shaped) return;
        shaped = false;
        XShapeCombineMask(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, None,
                          ShapeSet);
    }
    // Rows [top, bottom) of `painted` changed, or all of it when the bitmap is new.
    void shape_painted(int top = 0, int bottom = -1) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
        if (painted.width == 0 || painted.height == 0 || painted.empty()) {
            shape_empty();
            return;
        }
        Display* x = GDK_WINDOW_XDISPLAY(gdk);
        if (painted_bitmap == None) {
            painted_bitmap = XCreatePixmap(x, GDK_WINDOW_XID(gdk), unsigned(painted.width),
                                           unsigned(painted.height), 1);
            top = 0;
            bottom = painted.height;
        }
        if (bottom < 0 || bottom > painted.height) bottom = painted.height;
        if (top < bottom) {
            XImage* image = XCreateImage(
                x, nullptr, 1, XYPixmap, 0, reinterpret_cast<char*>(painted.bits.data()),
                unsigned(painted.width), unsigned(painted.height), 8, painted.row_bytes);
            image->byte_order = LSBFirst;
            image->bitmap_bit_order = LSBFirst;
            GC gc = XCreateGC(x, painted_bitmap, 0, nullptr);
            XPutImage(x, painted_bitmap, gc, image, 0, top, 0, top, unsigned(painted.width),
                      unsigned(bottom - top));
            XFreeGC(x, gc);
            image->data = nullptr;  // the mask's own
            XDestroyImage(image);
        }
        shaped = true;
        XShapeCombineMask(x, GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, painted_bitmap, ShapeSet);
    }
    void drop_painted() {
        if (painted_bitmap != None) XFreePixmap(display(), painted_bitmap);
        painted_bitmap = None;
        painted.reset(0, 0);
    }
    // `painted` fits the window's size in device pixels: it starts empty when it did not.
    void fit_painted() {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (!gdk) return;
        const int scale = gdk_window_get_scale_factor(gdk);
        const int w = gdk_window_get_width(gdk) * scale, h = gdk_window_get_height(gdk) * scale;
        if (w == painted.width && h == painted.height) return;
        drop_painted();
        painted.reset(w, h);
    }

    void stop_backdrop_timer() {
        if (backdrop_timer) g_source_remove(backdrop_timer);
        backdrop_timer = 0;
    }
    void drop_backdrop() {
        if (backdrop) cairo_surface_destroy(backdrop);
        backdrop = nullptr;
    }
    void drop_page() {
        if (page) cairo_surface_destroy(page);
        page = nullptr;
        drop_painted();
    }
    void stop_shape_updates() {
        if (shape_timer) g_source_remove(shape_timer);
        shape_timer = 0;
        if (snapshot) {
            g_cancellable_cancel(snapshot);
            g_object_unref(snapshot);
            snapshot = nullptr;
        }
        snapshot_again = false;
        later_looks = 0;
    }

    // Brings the window to what its mode asks for. `renew` takes a new backdrop while the window
    // takes the pointer.
    void update(bool renew) {
        if (!gtk_widget_get_window(GTK_WIDGET(window))) return;
        if (!bare()) {
            stop_backdrop_timer();
            drop_backdrop();
            stop_shape_updates();
            drop_page();
            shape_whole();
            return;
        }
        if (click_through) {
            stop_backdrop_timer();
            drop_backdrop();
            fit_painted();
            shape_painted();
            if (mapped()) {
                later_looks = kLaterLooks;
                look_at_page();
            }
            return;
        }
        stop_shape_updates();
        drop_page();
        if (!mapped()) {
            stop_backdrop_timer();
            return;
        }
        if (renew || !backdrop) {
            // The screen beneath without this window: hidden by an empty shape for as long as
            // the windows beneath take to paint themselves again.
            shape_empty();
            stop_backdrop_timer();
            backdrop_timer = g_timeout_add(
                kBackdropDelayMs,
                +[](gpointer data) -> gboolean {
                    auto* self = static_cast<Impl*>(data);
                    self->backdrop_timer = 0;
                    self->take_backdrop();
                    self->keep_screen_until_painted();
                    self->shape_whole();
                    self->paint_backdrop_now();
                    gtk_widget_queue_draw(GTK_WIDGET(self->window));
                    return G_SOURCE_REMOVE;
                },
                this);
            return;
        }
        keep_screen_until_painted();
        shape_whole();
        paint_backdrop_now();
        gtk_widget_queue_draw(GTK_WIDGET(window));
    }

    // The backdrop on the window at once, as the window shows whole: its next frame (the page
    // over the backdrop) may come a while later.
    void paint_backdrop_now() {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (!gdk || !backdrop) return;
        const cairo_rectangle_int_t all{0, 0, gdk_window_get_width(gdk),
                                        gdk_window_get_height(gdk)};
        cairo_region_t* region = cairo_region_create_rectangle(&all);
        GdkDrawingContext* context = gdk_window_begin_draw_frame(gdk, region);
        paint_beneath(gdk_drawing_context_get_cairo_context(context));
        gdk_window_end_draw_frame(gdk, context);
        cairo_region_destroy(region);
    }

    // What the window uncovers shows what the screen showed there (no background of its own)
    // until the window paints: no flash of another colour before the backdrop.
    void keep_screen_until_painted() {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
        XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), None);
    }

    // The screen where the window lies, read in device pixels and kept at the window's scale.
    void take_backdrop() {
        drop_backdrop();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(window, &x, &y);
        gtk_window_get_size(window, &w, &h);
        if (!gdk || w <= 0 || h <= 0) return;
        GdkPixbuf* screen = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
        if (!screen) return;
        backdrop = gdk_cairo_surface_create_from_pixbuf(
            screen, gtk_widget_get_scale_factor(GTK_WIDGET(window)), gdk);
        g_object_unref(screen);
    }

    // Under the page: the backdrop while the window takes the pointer, what the page painted
    // while it lets the pointer through.
    void paint_beneath(cairo_t* cr) const {
        if (!bare()) return;
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        if (!click_through && backdrop) {
            cairo_set_source_surface(cr, backdrop, 0, 0);
            cairo_paint(cr);
        } else if (click_through && page) {
            cairo_translate(cr, page_x, page_y);
            cairo_scale(cr, page_scale, page_scale);
            cairo_set_source_surface(cr, page, 0, 0);
            cairo_paint(cr);
        }
        cairo_restore(cr);
    }

    // The page painted, or may show other pixels: its shape is looked at again shortly.
    void look_at_page(guint delay_ms = kShapeDelayMs) {
        if (snapshot) {
            snapshot_again = true;
            return;
        }
        if (shape_timer) return;
        shape_timer = g_timeout_add(
            delay_ms,
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                self->shape_timer = 0;
                self->take_snapshot();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void take_snapshot() {
        snapshot = g_cancellable_new();
        snapshot_again = false;
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
            snapshot,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                // A cancelled snapshot's owner may be gone: nothing of it is touched.
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    g_error_free(error);
                    if (surface) cairo_surface_destroy(surface);
                    return;
                }
                if (error) g_error_free(error);
                static_cast<Impl*>(data)->on_snapshot(surface);
            },
            this);
    }

    // Takes `surface` (may be null).
    void on_snapshot(cairo_surface_t* surface) {
        g_clear_object(&snapshot);
        if (!surface) {
            look_again();
            return;
        }
        if (!click_through || !bare() || !mapped()) {
            cairo_surface_destroy(surface);
            return;
        }
        // The snapshot's pixels against the page's logical ones: device pixels or logical ones,
        // with or without a device scale of their own.
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        GtkAllocation area{};
        gtk_widget_get_allocation(GTK_WIDGET(view), &area);
        cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
        const int pixels = cairo_image_surface_get_width(image);
        cairo_surface_unmap_image(surface, image);
        const double per_logical = area.width > 0 && pixels > 0 ? double(pixels) / area.width : 1;
        const int factor = std::max(1, int(std::lround(scale / per_logical)));
        double sx = 1, sy = 1;
        cairo_surface_get_device_scale(surface, &sx, &sy);
        int dx = 0, dy = 0;
        gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), 0, 0, &dx, &dy);
        if (page) cairo_surface_destroy(page);
        page = surface;
        page_scale = sx / per_logical;
        page_x = dx;
        page_y = dy;
        const Mask before = painted;
        fit_painted();
        painted.clear();
        cairo_surface_t* opaque = cairo_surface_map_to_image(surface, nullptr);
        add_opaque(painted, opaque, factor, dx * scale, dy * scale);
        cairo_surface_unmap_image(surface, opaque);
        if (painted.bits != before.bits) {
            shape_painted();
            // The X server keeps nothing of what was painted where the shape left nothing.
            gtk_widget_queue_draw(GTK_WIDGET(window));
        }
        look_again();
    }

    // While the window is shaped, a series of exposures of it becomes its last, grown to their
    // bounds.
    GdkFilterReturn filter(XEvent& event) {
        if (event.type != Expose || !shaped) return GDK_FILTER_CONTINUE;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (!gdk || !GDK_IS_X11_WINDOW(gdk) || event.xexpose.window != GDK_WINDOW_XID(gdk))
            return GDK_FILTER_CONTINUE;
        const GdkRectangle area{event.xexpose.x, event.xexpose.y, event.xexpose.width,
                                event.xexpose.height};
        if (exposed.width == 0 || exposed.height == 0)
            exposed = area;
        else
            gdk_rectangle_union(&exposed, &area, &exposed);
        if (event.xexpose.count > 0) return GDK_FILTER_REMOVE;
        event.xexpose.x = exposed.x;
        event.xexpose.y = exposed.y;
        event.xexpose.width = exposed.width;
        event.xexpose.height = exposed.height;
        exposed = {};
        return GDK_FILTER_CONTINUE;
    }
    static GdkFilterReturn on_x_event(GdkXEvent* event, GdkEvent*, gpointer data) {
        return static_cast<Impl*>(data)->filter(*static_cast<XEvent*>(event));
    }

    void look_again() {
        if (!click_through || !bare() || !mapped()) return;
        if (snapshot_again)
            look_at_page();
        else if (later_looks > 0) {
            --later_looks;
            look_at_page(kLaterLookMs);
        }
    }

    void stop_takeover() {
        if (takeover_timer) g_source_remove(takeover_timer);
        takeover_timer = 0;
    }

    // A compositing manager came or went. One that goes leaves the window on the screen as it
    // is: it is shaped at once. One that comes draws the window's clear pixels black for a while
    // (before it redirects the window, and in its first frames after): the window stays as
    // without one until that is surely over.
    void on_composited_changed() {
        stop_takeover();
        if (gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window))) && mapped()) {
            takeover_timer = g_timeout_add(
                kTakeoverMs,
                +[](gpointer data) -> gboolean {
                    auto* self = static_cast<Impl*>(data);
                    self->takeover_timer = 0;
                    self->update(/*renew=*/false);
                    return G_SOURCE_REMOVE;
                },
                this);
            return;
        }
        update(/*renew=*/false);
    }

    void on_configure(int w, int h) {
        if (w == width && h == height) return;
        width = w;
        height = h;
        if (!bare() || !mapped()) return;
        if (click_through)
            look_at_page();
        else
            update(/*renew=*/true);
    }
};

BareTransparency::BareTransparency(GtkWindow* window, WebKitWebView* view)
    : impl_(std::make_unique<Impl>(window, view)) {
    Impl* impl = impl_.get();
    gtk_window_get_size(window, &impl->width, &impl->height);
    gdk_window_add_filter(nullptr, &Impl::on_x_event, impl);
    g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window)), "composited-changed",
                     G_CALLBACK(+[](GdkScreen*, gpointer data) {
                         static_cast<Impl*>(data)->on_composited_changed();
                     }),
                     impl);
    g_signal_connect(window, "draw",
                     G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                         static_cast<Impl*>(data)->paint_beneath(cr);
                         return FALSE;
                     }),
                     impl);
    for (const char* signal : {"map-event", "unmap-event"})
        g_signal_connect(window, signal,
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             static_cast<Impl*>(data)->update(/*renew=*/false);
                             return FALSE;
                         }),
                         impl);
    g_signal_connect_after(window, "configure-event",
                           G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) {
                               static_cast<Impl*>(data)->on_configure(e->width, e->height);
                               return FALSE;
                           }),
                           impl);
    // What the page paints, while the window lets the pointer through, is its shape.
    g_signal_connect_after(view, "draw",
                           G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                               auto* self = static_cast<Impl*>(data);
                               if (self->click_through && self->mapped() && self->bare())
                                   self->look_at_page();
                               return FALSE;
                           }),
                           impl);
}

BareTransparency::~BareTransparency() {
    Impl* impl = impl_.get();
    gdk_window_remove_filter(nullptr, &Impl::on_x_event, impl);
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(impl->window)), impl);
    g_signal_handlers_disconnect_by_data(impl->window, impl);
    g_signal_handlers_disconnect_by_data(impl->view, impl);
    impl->stop_takeover();
    impl->stop_backdrop_timer();
    impl->stop_shape_updates();
    impl->drop_backdrop();
    impl->drop_page();
}

void BareTransparency::before_show() {
    if (!impl_->bare()) return;
    if (impl_->click_through) {
        impl_->fit_painted();
        impl_->shape_painted();
    } else
        impl_->take_backdrop();
}

void BareTransparency::set_click_through(bool on) {
    if (impl_->click_through == on) return;
    impl_->click_through = on;
    impl_->update(/*renew=*/true);
}

}  // namespace platform::linux_x11
