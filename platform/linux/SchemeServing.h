// Serving a registered URL scheme from memory: each request (method, headers, calling window;
// never its body, which stays unread) goes to the scheme's handler, whose response may come from
// any thread and is finished on the main thread without copying its body. A registered scheme is
// secure, CORS-enabled and display-isolated. Main thread, except the responder.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/WebView.h"

namespace platform::linux_x11 {

// Serves `scheme` of `context` with `handler`, which must outlive the context's use of it.
void register_app_scheme(WebKitWebContext* context, const std::string& scheme,
                         SchemeHandler* handler);

}  // namespace platform::linux_x11
