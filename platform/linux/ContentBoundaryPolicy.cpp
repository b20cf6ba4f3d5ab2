// The content boundary's record and the policy decisions of a window's web view
// (ContentBoundaryPolicy.h).
#include "ContentBoundaryPolicy.h"

#include <algorithm>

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

gboolean decide_within_boundary(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                const ContentBoundary& boundary) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        webkit_policy_decision_ignore(decision);
        if (uri && boundary.on_foreign_navigation) boundary.on_foreign_navigation(uri);
        return TRUE;
    }
    // The web-process extension refuses a main-frame load outside the origins before its request
    // is sent; a response that reaches the main frame from outside all the same is refused here.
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

void hand_over_new_view(WebKitNavigationAction* action, const ContentBoundary& boundary) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && *uri && !g_str_equal(uri, "about:blank") && boundary.on_foreign_navigation)
        boundary.on_foreign_navigation(uri);
}

}  // namespace platform::linux_x11
