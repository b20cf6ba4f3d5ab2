// The content boundary of the application running in this process: the process-wide record of
// its origins that the web processes and every window read, the page scripts attached to the top
// frame of those origins only, and the web view's policy decisions. The main frame stays within
// the application origins, no page opens a window, and the address of a refused window goes to
// the boundary's handler, one a gesture of the user. A navigation of the main frame outside the
// origins is refused before the engine begins it, so the document keeps its running requests:
// first in the page, by a guard in a script world of its own (add_boundary_guard); then, whatever
// started it, where the engine decides it (the policy decisions do not say which frame a
// navigation is for: see let_navigation_go_on); a load that begins all the same (a
// server's redirect) is refused in the web process before its request is sent (see webext/).
// Main thread, except the record, which is behind its own lock.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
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

// The gestures of the user in a window (presses of a button or a key) and the addresses opened
// elsewhere for them: one address a gesture.
class GestureBudget {
  public:
    void user_acted() { ++gestures_; }
    // Whether a request for a new window may be opened elsewhere: it comes from a gesture and no
    // address was opened since the user's last gesture. Spends the gesture when it may.
    bool spend(WebKitNavigationAction* action);

  private:
    std::uint64_t gestures_ = 0;
    std::uint64_t spent_ = 0;  // the gesture the last opened address was for
};

// A policy decision of a window's web view: no page opens a window (its address goes to the
// boundary's handler, with whether the gesture budget lets it open), no frame navigates to an
// address that no frame may show (mail, phone and other schemes handed to other programs), and a
// response from outside the application origins never reaches the main frame. Any other
// navigation is left undecided (FALSE) for let_navigation_go_on.
gboolean decide_within_boundary(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                const ContentBoundary& boundary, GestureBudget& gestures);

// Lets a navigation that decide_within_boundary left undecided go on for whichever frame it is
// for, unless that frame is the main frame of an application document and the address is outside
// the origins: the web process hears of the address, and whether it leaves the application, just
// before the engine acts on the decision. The main frame's document starts to unload while the
// engine acts on a decision for it, and refuses to when that decision's address leaves the
// application (its `beforeunload` is cancelled; refuse_unload answers the engine's
// confirmation); a decision for any other frame is replaced by the next one. The engine asks
// before any load begins, so nothing is sent and the document's requests go on. A server's
// redirect is not counted as leaving: its load has begun, and the web process refuses it.
// Answers whether it decided (navigation actions only).
gboolean let_navigation_go_on(WebKitWebView* view, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, const ContentBoundary& boundary);

// Answers a confirmation of leaving a page: TRUE (with "stay") when it is the one of a document
// refusing to leave the application, FALSE (for the engine to ask the user) otherwise.
gboolean refuse_unload(WebKitScriptDialog* dialog);

// A view a page asked for directly (window.open): no view is made, and its address goes where a
// new window's would.
void hand_over_new_view(WebKitNavigationAction* action, const ContentBoundary& boundary,
                        GestureBudget& gestures);

}  // namespace platform::linux_x11
