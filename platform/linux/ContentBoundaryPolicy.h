// The content boundary of the application running in this process: the process-wide record of
// its origins that the web processes and every window read, the page scripts attached to the top
// frame of those origins only, and the web view's policy decisions. The main frame stays within
// the application origins (its loads of other addresses are refused in the web process, see
// webext/), no page opens a window, and the address of a refused window goes to the boundary's
// handler. Main thread, except the record, which is behind its own lock.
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

// A policy decision of a window's web view: no page opens a window (its address goes to the
// boundary's handler), and a response from outside the application origins never reaches the
// main frame (the navigation decisions do not say which frame they are for: the web-process
// extension refuses the main frame's loads outside the origins before they are sent).
gboolean decide_within_boundary(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                const ContentBoundary& boundary);

// A view a page asked for directly (window.open): no view is made, and its address goes where a
// new window's would.
void hand_over_new_view(WebKitNavigationAction* action, const ContentBoundary& boundary);

}  // namespace platform::linux_x11
