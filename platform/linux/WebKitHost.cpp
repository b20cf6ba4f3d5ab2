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
#include "platform/linux/X11Capture.h"

namespace platform {
namespace {

using namespace linux_x11;

// GTK's own monitor list: what is left where RandR cannot list the monitors.
std::vector<MonitorInfo> gtk_monitors(GdkDisplay* display) {
    std::vector<MonitorInfo> out;
    const int n = gdk_display_get_n_monitors(display);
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

    // The monitors are RandR's, in its order, as the captures list them (a monitor set over part
    // of the screen with `xrandr --setmonitor` among them, which GTK leaves out), so that an index
    // means the same monitor to the page, the annotation windows and the captures. GTK adds what
    // it knows of each: the work area, the scale and the model.
    std::vector<MonitorInfo> monitors() const override {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        auto randr = linux_x11::monitors();
        if (!randr || randr->empty()) return gtk_monitors(display);
        const int n = gdk_display_get_n_monitors(display);
        // GTK 3 on X11 scales every monitor alike; its geometry is in logical pixels.
        const int scale =
            n > 0 ? gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0)) : 1;
        const double s = scale > 0 ? scale : 1;
        const linux_x11::MonitorGeometry* primary = linux_x11::primary_of(*randr);
        for (std::size_t i = 0; i < randr->size(); ++i) {
            const auto& r = (*randr)[i];
            const GdkRectangle geometry{int(r.x / s), int(r.y / s), int(r.width / s),
                                        int(r.height / s)};
            GdkMonitor* same = nullptr;   // the GTK monitor of this area
            GdkMonitor* under = nullptr;  // else the one under its centre
            for (int k = 0; k < n; ++k) {
                GdkMonitor* m = gdk_display_get_monitor(display, k);
                GdkRectangle g{};
                gdk_monitor_get_geometry(m, &g);
                if (g.x == geometry.x && g.y == geometry.y && g.width == geometry.width &&
                    g.height == geometry.height)
                    same = m;
                const int cx = geometry.x + geometry.width / 2,
                          cy = geometry.y + geometry.height / 2;
                if (!under && g.x <= cx && cx < g.x + g.width && g.y <= cy && cy < g.y + g.height)
                    under = m;
            }
            GdkRectangle work = geometry;
            if (GdkMonitor* m = same ? same : under) {
                GdkRectangle area{};
                gdk_monitor_get_workarea(m, &area);
                if (!gdk_rectangle_intersect(&area, &geometry, &work)) work = geometry;
            }
            MonitorInfo info;
            const char* model = same ? gdk_monitor_get_model(same) : nullptr;
            info.name = model && *model ? model : "Monitor " + std::to_string(i + 1);
            info.position = {double(geometry.x), double(geometry.y)};
            info.size = {double(geometry.width), double(geometry.height)};
            info.work_position = {double(work.x), double(work.y)};
            info.work_size = {double(work.width), double(work.height)};
            info.scale_factor = s;
            info.primary = &r == primary;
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
