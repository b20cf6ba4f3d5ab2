// The content boundary's record and the policy decisions of a window's web view
// (ContentBoundaryPolicy.h).
#include "ContentBoundaryPolicy.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "PageLinkProtocol.h"
#include "platform/Locked.h"

namespace platform::linux_x11 {
namespace {

// The boundary of the application that runs in this process. Process-wide, like the default
// context whose web processes and signal handlers read it.
platform::Locked<std::shared_ptr<const ContentBoundary>>& current_boundary() {
    static auto* boundary = new platform::Locked<std::shared_ptr<const ContentBoundary>>(
        std::make_shared<const ContentBoundary>());
    return *boundary;
}

// The guard that add_boundary_guard places in every frame, after the line that names the
// application origins (`origins`, an array of texts).
constexpr const char* kBoundaryGuard = R"((() => {
  "use strict";
  const inside = (url) => origins.some((o) => url.startsWith(o) &&
      (url.length === o.length || "/?#".includes(url[o.length])));
  const top = window === window.top;
  // Whether a link or form aimed at `target` shows its address in the top frame.
  const showsInTop = (target) => {
    const base = document.querySelector("base[target]");
    const name = String(target || (base ? base.target : "")).toLowerCase();
    if (top) return name === "" || name === "_self" || name === "_top" || name === "_parent";
    return name === "_top" || (name === "_parent" && window.parent === window.top);
  };
  if (top && !inside(document.URL)) return;
  // A plain click on a link that would show an address outside the application in the top
  // frame: refused before the engine acts on it, so no navigation begins and no ping leaves.
  // Clicks with a modifier key ask for another window, which is not this guard's to refuse.
  addEventListener("click", (event) => {
    if (event.button !== 0 || event.ctrlKey || event.shiftKey || event.metaKey || event.altKey)
      return;
    const link = event.composedPath().find(
        (n) => n instanceof HTMLAnchorElement || n instanceof HTMLAreaElement);
    if (link && link.hasAttribute("href") && showsInTop(link.target) && !inside(link.href))
      event.preventDefault();
  }, true);
  addEventListener("submit", (event) => {
    const form = event.target;
    const by = event.submitter;
    const target = by && by.hasAttribute("formtarget") ? by.formTarget : form.target;
    const action = by && by.hasAttribute("formaction") ? by.formAction : form.action;
    if (showsInTop(target) && !inside(action)) event.preventDefault();
  }, true);
  // The application's document: any other navigation that would replace it with an address
  // outside the application (a script's `location`, a form sent by script, a refresh) is
  // cancelled before the engine begins it, so the document's requests go on. The top frame hears
  // only of what its own origin starts: what a frame of another origin starts is refused where
  // the engine decides it (let_navigation_go_on).
  if (top && window.navigation)
    navigation.addEventListener("navigate", (event) => {
      if (!inside(event.destination.url)) event.preventDefault();
    });
})();
)";

constexpr const char* kGuardWorld = "atrium-boundary";

// Addresses that some frame of a page may show: web pages, the engine's own (about:, data:,
// blob:) and the application's. Anything else (mail, phone, other programs' schemes) is for
// the desktop to open, which a plain navigation never asks for.
bool frames_may_show(const ContentBoundary& boundary, const char* uri) {
    const char* scheme = g_uri_peek_scheme(uri);
    if (!scheme) return false;
    for (const char* web : {"http", "https", "about", "data", "blob"})
        if (g_str_equal(scheme, web)) return true;
    return std::any_of(
        boundary.app_origins.begin(), boundary.app_origins.end(),
        [&](const std::string& origin) { return origin.starts_with(std::string(scheme) + "://"); });
}

}  // namespace

std::shared_ptr<const ContentBoundary> boundary_now() {
    return current_boundary().with_locked([](const auto& b) { return b; });
}

void set_current_boundary(ContentBoundary boundary) {
    auto shared = std::make_shared<const ContentBoundary>(std::move(boundary));
    current_boundary().with_locked([&](auto& b) { b = std::move(shared); });
}

bool is_app_url(const ContentBoundary& boundary, std::string_view url) {
    return std::any_of(
        boundary.app_origins.begin(), boundary.app_origins.end(),
        [&](const std::string& origin) { return page_link::url_has_origin(url, origin); });
}

void add_page_scripts(WebKitUserContentManager* content, const std::vector<std::string>& scripts,
                      const ContentBoundary& boundary) {
    if (boundary.app_origins.empty()) return;
    // The engine's URL patterns name no port: an origin with one is matched by its host, and the
    // page link (whose extension checks the whole origin) stays with the origin itself.
    std::vector<std::string> patterns;
    for (const auto& origin : boundary.app_origins) {
        const auto host_start = origin.find("://");
        const auto port_colon = origin.rfind(':');
        const bool has_port =
            host_start != std::string::npos && port_colon > host_start + 2 && origin.back() != ']';
        patterns.push_back((has_port ? origin.substr(0, port_colon) : origin) + "/*");
    }
    std::vector<const gchar*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    for (const auto& script : scripts) {
        WebKitUserScript* s = webkit_user_script_new(
            script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
        webkit_user_content_manager_add_script(content, s);
        webkit_user_script_unref(s);
    }
}

void add_boundary_guard(WebKitUserContentManager* content, const ContentBoundary& boundary) {
    const std::string source =
        "const origins = " + nlohmann::json(boundary.app_origins).dump() + ";\n" + kBoundaryGuard;
    WebKitUserScript* script = webkit_user_script_new_for_world(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kGuardWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void apply_boundary_settings(WebKitSettings* settings) {
    // The guard hears of the main frame's navigations through the Navigation API, which this
    // engine has but leaves off by default. Without it the web process still refuses the loads.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_str_equal(webkit_feature_get_identifier(feature), "NavigationAPI"))
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
}

bool GestureBudget::spend(WebKitNavigationAction* action) {
    if (!action || !webkit_navigation_action_is_user_gesture(action) || spent_ == gestures_)
        return false;
    spent_ = gestures_;
    return true;
}

gboolean decide_within_boundary(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                const ContentBoundary& boundary, GestureBudget& gestures) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        webkit_policy_decision_ignore(decision);
        if (uri && boundary.on_foreign_navigation)
            boundary.on_foreign_navigation(uri, gestures.spend(action));
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && !frames_may_show(boundary, uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    // A response that reaches the main frame from outside the origins (the web process refuses
    // such a load before its request is sent) is refused here all the same.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (!uri || !is_app_url(boundary, uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean let_navigation_go_on(WebKitWebView* view, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, const ContentBoundary& boundary) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    const bool leaves =
        raw && !webkit_navigation_action_is_redirect(action) && !is_app_url(boundary, raw);
    char* uri = g_utf8_make_valid(raw ? raw : "", -1);
    // The web process hears of it before the engine acts on the decision: messages to the page
    // and the decision reach it in the order they are sent, one right after the other.
    webkit_web_view_send_message_to_page(
        view,
        webkit_user_message_new(page_link::kNavigationGoesOn,
                                g_variant_new(page_link::kNavigationGoesOnSignature, uri, leaves)),
        nullptr, nullptr, nullptr);
    g_free(uri);
    webkit_policy_decision_use(decision);
    return TRUE;
}

gboolean refuse_unload(WebKitScriptDialog* dialog) {
    if (webkit_script_dialog_get_dialog_type(dialog) !=
            WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ||
        g_strcmp0(webkit_script_dialog_get_message(dialog), page_link::kRefusedUnloadText) != 0)
        return FALSE;
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
}

void hand_over_new_view(WebKitNavigationAction* action, const ContentBoundary& boundary,
                        GestureBudget& gestures) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && *uri && !g_str_equal(uri, "about:blank") && boundary.on_foreign_navigation)
        boundary.on_foreign_navigation(uri, gestures.spend(action));
}

}  // namespace platform::linux_x11
