// Serving a registered URL scheme from memory (SchemeServing.h).
#include "SchemeServing.h"

#include <memory>
#include <utility>
#include <vector>

#include "GtkWebWindow.h"

namespace platform::linux_x11 {
namespace {

// The body is handed to WebKit, not copied: a large one must not hold the main loop.
GBytes* take_body(std::string& body) {
    // Moving the body into a heap string lets the GBytes point straight at its buffer; the free
    // function deletes that string once the last reference to the bytes is dropped. The caller's
    // body is left moved-from.
    auto* owned = new std::string(std::move(body));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owned);
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse& response) {
    // The memory stream and the response take their own references to the bytes and the stream, so
    // the three unrefs at the end drop only this function's references.
    GBytes* bytes = take_body(response.body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every header is passed on as given, and any one named Content-Type (in any letter case) also
    // sets the response's content type.
    for (const auto& h : response.headers) {
        soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
        if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(r, h.value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Carries the request, with the reference taken in on_scheme_request, and the handler's response
// to the main loop.
struct PendingResponse {
    WebKitURISchemeRequest* request;
    SchemeResponse response;
};

// Runs once on the main loop: the unique_ptr frees the pending entry, and the unref balances the
// g_object_ref taken before the handler was called.
gboolean finish_on_main(gpointer data) {
    std::unique_ptr<PendingResponse> pending(static_cast<PendingResponse*>(data));
    finish_request(pending->request, pending->response);
    g_object_unref(pending->request);
    return G_SOURCE_REMOVE;
}

// A request with no HTTP method is treated as GET, and one from a view without a label keeps an
// empty window_label.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* handler = static_cast<SchemeHandler*>(data);
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<std::vector<HttpHeader>*>(out)->push_back({name, value});
            },
            &req.headers);
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey)))
            req.window_label = label;
    }
    // The reference keeps the request alive past this callback. The responder only queues an idle
    // source, so the handler may answer later and from any thread while finish_request still runs
    // on the main loop.
    g_object_ref(request);
    (*handler)(std::move(req), [request](SchemeResponse response) {
        g_idle_add_full(G_PRIORITY_DEFAULT, finish_on_main,
                        new PendingResponse{request, std::move(response)}, nullptr);
    });
}

}  // namespace

// The null destroy notify means WebKit never frees the handler, so the caller keeps ownership of
// it.
void register_app_scheme(WebKitWebContext* context, const std::string& scheme,
                         SchemeHandler* handler) {
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, handler,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // Display-isolated: pages and frames of other schemes can neither load nor show its
    // addresses, while its own documents keep a real origin (as "local" would not), so
    // their route changes and history work.
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
}

}  // namespace platform::linux_x11
