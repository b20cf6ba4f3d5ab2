// A transparent window without a compositing manager, whose clear pixels would show black on the
// screen. While the window lets the pointer through, its bounding shape is what its page paints
// (an annotation's strokes, at any density: the shape is a bitmap), so that the screen around
// that stays live. While it takes the pointer, it shows under its page the screen beneath
// as it was when it began to take it (the backdrop), painted at the device scale. Under a
// compositing manager it changes nothing; one that starts while the window is shown takes it over
// a few seconds later (until its first frames are done it shows the window's clear pixels as
// black), and one that ends leaves it shaped at once.
//
// The bounding shape is set on the X window directly, never through GDK: GDK applies a shape
// only when the region it clips the window to changes, so a second empty shape after a full one
// could be lost, and the screen would stay frozen under the backdrop. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace platform::linux_x11 {

class BareTransparency {
  public:
    // Follows `window`, whose content is `view`; both outlive this object.
    BareTransparency(GtkWindow* window, WebKitWebView* view);
    ~BareTransparency();
    BareTransparency(const BareTransparency&) = delete;
    BareTransparency& operator=(const BareTransparency&) = delete;

    // Before a hidden window is shown: the backdrop is taken before the window covers it.
    void before_show();
    // The window lets the pointer through, or takes it again.
    void set_click_through(bool on);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::linux_x11
