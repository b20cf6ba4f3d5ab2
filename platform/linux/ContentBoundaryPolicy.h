// The content boundary of the application running in this process: the process-wide record of
// its origins that the web processes and every window read, the page scripts attached to the top
// frame of those origins only, and the web view's policy decisions. The main frame stays within
// the application origins, no page opens a window, and the address of a refused window goes to
// the boundary's handler. A navigation of the main frame outside the origins is refused before
// the engine begins it, so the document keeps its running requests: in the page, by a guard in a
// script world of its own (add_boundary_guard); a load that gets past it (a server's redirect, a
// frame's script that moves the top frame) is refused in the web process before its request is
// sent (see webext/). Main thread, except the record, which is behind its own lock.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WebView.h"

namespace platform::linux_x11 {

// The boundary of the application that runs in this process, and its replacement. Any thread.
std::shared_ptr<const ContentBoundary> boundary_now();
void set_current_boundary(ContentBoundary boundary);

bool is_app_url(const ContentBoundary& boundary, std::string_view url);

// The page scripts of a window, attached to the top-level documents of the application origins
// only.
void add_page_scripts(WebKitUserContentManager* content, const std::vector<std::string>& scripts,
                      const ContentBoundary& boundary);

// The guard of a window's pages against leaving the application, before any load begins: in the
// main frame of an application document, every navigation of that document to an address
// outside the origins (a link, a form, `location`, a refresh, about: addresses) is cancelled, a
// plain click on such a link before its pings leave; in every other frame, a link or form that
// would show such an address in the top frame is refused. It runs in a script world of its own,
// where the page's scripts cannot reach it.
void add_boundary_guard(WebKitUserContentManager* content, const ContentBoundary& boundary);

// Settings of a window's web view that the guard needs: the navigation events it listens to.
void apply_boundary_settings(WebKitSettings* settings);

// A policy decision of a window's web view: no page opens a window (its address goes to the
// boundary's handler), no frame navigates to an address that no frame may show (mail, phone and
// other schemes handed to other programs), and a response from outside the application origins
// never reaches the main frame. The navigation decisions do not say which frame they are for, so
// web addresses outside the origins are left to the guard and to the web process.
gboolean decide_within_boundary(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                const ContentBoundary& boundary);

// A view a page asked for directly (window.open): no view is made, and its address goes where a
// new window's would.
void hand_over_new_view(WebKitNavigationAction* action, const ContentBoundary& boundary);

}  // namespace platform::linux_x11
