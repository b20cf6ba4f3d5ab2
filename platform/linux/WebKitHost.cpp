// The WebKitGTK web-view host: registers the app scheme, makes windows (every one sharing the
// first's web process), holds the content boundary and answers the monitors and the pointer.
// Main thread.
#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ContentBoundaryPolicy.h"
#include "GtkWebWindow.h"
#include "PageLink.h"
#include "SchemeServing.h"
#include "WebContext.h"
#include "platform/WebView.h"
#include "platform/WebViewTesting.h"

namespace platform {
namespace {

using namespace linux_x11;

class WebKitHost final : public WebViewHost {
  public:
    WebKitHost() : hub_(std::make_shared<PageLinkHub>()) {
        start_sandbox_trial();
        context_ = webkit_web_context_get_default();
    }

    Result<void> register_scheme(const std::string& scheme, SchemeHandler handler) override {
        if (handlers_.contains(scheme)) return fail("scheme " + scheme + " is already registered");
        auto& stored = handlers_[scheme] = std::make_unique<SchemeHandler>(std::move(handler));
        register_app_scheme(context_, scheme, stored.get());
        return {};
    }

    ~WebKitHost() override { g_weak_ref_clear(&process_owner_); }

    // Every window's view shares the web process of the first view that is still there: one
    // web process (with its sandbox helpers) for the whole application instead of one a window.
    Result<std::unique_ptr<WebWindow>> create_window(const WindowOptions& options) override {
        prepare_web_context(context_);
        auto* related = static_cast<WebKitWebView*>(g_weak_ref_get(&process_owner_));
        auto window = make_gtk_web_window(context_, related, options, hub_, boundary_now());
        if (related)
            g_object_unref(related);
        else
            g_weak_ref_set(&process_owner_, web_view_of(*window));
        return window;
    }

    void set_content_boundary(ContentBoundary boundary) override {
        set_current_boundary(std::move(boundary));
    }

    std::vector<MonitorInfo> monitors() const override {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle geometry{}, work{};
            gdk_monitor_get_geometry(m, &geometry);
            gdk_monitor_get_workarea(m, &work);
            MonitorInfo info;
            const char* model = gdk_monitor_get_model(m);
            info.name = model && *model ? model : "Monitor " + std::to_string(i + 1);
            info.position = {double(geometry.x), double(geometry.y)};
            info.size = {double(geometry.width), double(geometry.height)};
            info.work_position = {double(work.x), double(work.y)};
            info.work_size = {double(work.width), double(work.height)};
            info.scale_factor = gdk_monitor_get_scale_factor(m);
            info.primary = gdk_monitor_is_primary(m);
            out.push_back(std::move(info));
        }
        return out;
    }

    Point cursor_position() const override { return pointer_position(); }

  private:
    WebKitWebContext* context_ = nullptr;
    std::shared_ptr<PageLinkHub> hub_;
    std::map<std::string, std::unique_ptr<SchemeHandler>> handlers_;
    GWeakRef process_owner_{};  // the view whose web process new views share
};

}  // namespace

void add_echo_script_handler_for_testing(WebWindow& window, const std::string& name,
                                         std::function<void()> on_message) {
    WebKitWebView* view = linux_x11::web_view_of(window);
    if (!view) return;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(),
                                                                           nullptr);
    auto* callback = new std::function<void()>(std::move(on_message));
    const std::string signal = "script-message-with-reply-received::" + name;
    g_signal_connect_data(
        content, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            return TRUE;
        }),
        callback,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        G_CONNECT_DEFAULT);
}

Result<std::unique_ptr<WebViewHost>> make_webview_host() {
    return std::unique_ptr<WebViewHost>(std::make_unique<WebKitHost>());
}

}  // namespace platform
