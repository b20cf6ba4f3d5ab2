// A top-level GTK window holding one WebKit web view: made from the platform's window options,
// with every WebWindow request, the window events (the desktop's monitor changes among them)
// and its documents' page links; a transparent window without a compositing manager is
// BareTransparency's (BareTransparency.h). Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/WebView.h"

namespace platform::linux_x11 {

class PageLinkHub;

// The key of the window label that a window's web view carries.
inline constexpr const char* kLabelKey = "atrium-window-label";

// Makes a window. `related`, when set, is a view whose web process the new view shares.
std::unique_ptr<WebWindow> make_gtk_web_window(WebKitWebContext* context, WebKitWebView* related,
                                               const WindowOptions& options,
                                               std::shared_ptr<PageLinkHub> hub,
                                               std::shared_ptr<const ContentBoundary> boundary);

// The web view of a window made here; null for any other window.
WebKitWebView* web_view_of(WebWindow& window);

// Where the pointer is, in screen coordinates.
Point pointer_position();

}  // namespace platform::linux_x11
