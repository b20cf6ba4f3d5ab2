#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ScreenCapture.h"
#include "PageLink.h"
#include "platform/Process.h"
#include "platform/WebView.h"
#include "platform/WebViewTesting.h"

namespace platform {
namespace {

namespace pl = linux_x11::page_link;
using linux_x11::PageLink;
using linux_x11::PageLinkHub;

constexpr const char* kLabelKey = "atrium-window-label";
// The web-process extension's folder, beside the executable.
constexpr const char* kExtensionDir = "webext";

// Points every web process of the default context at our extension. Once per process.
void install_web_extension(WebKitWebContext* context) {
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* ctx, gpointer) {
                         const std::string dir = executable_dir() + "/" + kExtensionDir;
                         webkit_web_context_set_web_extensions_directory(ctx, dir.c_str());
                         webkit_web_context_set_web_extensions_initialization_user_data(
                             ctx, g_variant_new_uint32(pl::kProtocolVersion));
                     }),
                     nullptr);
}

// The one answer of a page call, sent on the main thread; a call dropped without an answer
// fails with a text saying so.
class CallReply {
public:
    explicit CallReply(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
    ~CallReply() {
        if (!answered_.exchange(true)) post(message_, false, "\"the call was dropped without an answer\"");
        else g_object_unref(message_);
    }
    void answer(bool ok, std::string json) {
        if (answered_.exchange(true)) return;
        g_object_ref(message_);
        post(message_, ok, std::move(json));
    }

private:
    struct Pending {
        WebKitUserMessage* message;  // owned reference
        bool ok;
        std::string json;
    };
    static void post(WebKitUserMessage* message, bool ok, std::string json) {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Pending*>(data);
                // GVariant strings must be UTF-8; a stray byte in a value must not lose the answer.
                gchar* json = g_utf8_make_valid(p->json.data(), static_cast<gssize>(p->json.size()));
                webkit_user_message_send_reply(
                    p->message, webkit_user_message_new(pl::kReplyMessage, g_variant_new("(bs)", p->ok, json)));
                g_free(json);
                return G_SOURCE_REMOVE;
            },
            new Pending{message, ok, std::move(json)},
            [](gpointer data) {
                auto* p = static_cast<Pending*>(data);
                g_object_unref(p->message);
                delete p;
            });
    }

    WebKitUserMessage* message_;  // owned reference
    std::atomic<bool> answered_{false};
};

std::string read_stream(GInputStream* stream) {
    std::string out;
    if (!stream) return out;
    char buf[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The body is handed to WebKit, not copied: a large one must not hold the main loop.
GBytes* take_body(std::string& body) {
    auto* owned = new std::string(std::move(body));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse& response) {
    GBytes* bytes = take_body(response.body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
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

struct PendingResponse {
    WebKitURISchemeRequest* request;
    SchemeResponse response;
};

gboolean finish_on_main(gpointer data) {
    std::unique_ptr<PendingResponse> pending(static_cast<PendingResponse*>(data));
    finish_request(pending->request, pending->response);
    g_object_unref(pending->request);
    return G_SOURCE_REMOVE;
}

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
    req.body = read_stream(webkit_uri_scheme_request_get_http_body(request));
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey))) req.window_label = label;
    }
    g_object_ref(request);
    (*handler)(std::move(req), [request](SchemeResponse response) {
        g_idle_add_full(G_PRIORITY_DEFAULT, finish_on_main, new PendingResponse{request, std::move(response)}, nullptr);
    });
}

GdkDevice* pointer_device() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

Point pointer_position() {
    int x = 0, y = 0;
    if (GdkDevice* pointer = pointer_device()) gdk_device_get_position(pointer, nullptr, &x, &y);
    return {double(x), double(y)};
}

guint keyval_of(const std::string& key) {
    static const std::map<std::string, guint> named = {
        {"Enter", GDK_KEY_Return},   {"Return", GDK_KEY_Return}, {"Backspace", GDK_KEY_BackSpace},
        {"Delete", GDK_KEY_Delete},  {"Tab", GDK_KEY_Tab},       {"Escape", GDK_KEY_Escape},
        {"Space", GDK_KEY_space},    {"Up", GDK_KEY_Up},         {"Down", GDK_KEY_Down},
        {"Left", GDK_KEY_Left},      {"Right", GDK_KEY_Right},   {"Home", GDK_KEY_Home},
        {"End", GDK_KEY_End},        {"PageUp", GDK_KEY_Page_Up}, {"PageDown", GDK_KEY_Page_Down},
        {"Insert", GDK_KEY_Insert},  {"Plus", GDK_KEY_plus},     {"Minus", GDK_KEY_minus},
    };
    if (auto it = named.find(key); it != named.end()) return it->second;
    if (key.size() == 1) return gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(key[0])));
    return gdk_keyval_from_name(key.c_str());
}

// Builds GTK menu items from the platform's menu snapshot; each activatable item reports its
// id through the shared activation.
class MenuBuilder {
public:
    MenuBuilder(std::shared_ptr<MenuActivation> on_activate, GtkAccelGroup* accel_group)
        : on_activate_(std::move(on_activate)), accel_group_(accel_group) {}

    void fill(GtkMenuShell* shell, const std::vector<MenuNode>& nodes) {
        for (const auto& node : nodes) gtk_menu_shell_append(shell, item(node));
    }

private:
    struct Activation {
        std::shared_ptr<MenuActivation> fn;
        std::string id;
    };

    GtkWidget* item(const MenuNode& node) {
        if (node.kind == MenuNode::Kind::Separator) return gtk_separator_menu_item_new();
        GtkWidget* w = node.kind == MenuNode::Kind::Check ? gtk_check_menu_item_new_with_label(node.text.c_str())
                                                          : gtk_menu_item_new_with_label(node.text.c_str());
        if (node.kind == MenuNode::Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), node.checked);
        gtk_widget_set_sensitive(w, node.enabled);
        if (node.kind == MenuNode::Kind::Submenu) {
            GtkWidget* sub = gtk_menu_new();
            if (accel_group_) gtk_menu_set_accel_group(GTK_MENU(sub), accel_group_);
            fill(GTK_MENU_SHELL(sub), node.children);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
            return w;
        }
        if (node.accelerator) accelerate(w, *node.accelerator);
        g_signal_connect_data(
            w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* a = static_cast<Activation*>(data);
                if (*a->fn) (*a->fn)(a->id);
            }),
            new Activation{on_activate_, node.id},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
        return w;
    }

    void accelerate(GtkWidget* w, const Accelerator& a) {
        guint key = keyval_of(a.key);
        if (key == GDK_KEY_VoidSymbol || key == 0) return;
        auto mods = GdkModifierType((a.control ? GDK_CONTROL_MASK : 0) | (a.shift ? GDK_SHIFT_MASK : 0) |
                                    (a.alt ? GDK_MOD1_MASK : 0) | (a.super ? GDK_SUPER_MASK : 0));
        if (accel_group_)
            gtk_widget_add_accelerator(w, "activate", accel_group_, key, mods, GTK_ACCEL_VISIBLE);
        else if (auto* label = gtk_bin_get_child(GTK_BIN(w)); label && GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }

    std::shared_ptr<MenuActivation> on_activate_;
    GtkAccelGroup* accel_group_;
};

class GtkWebWindow final : public WebWindow {
public:
    GtkWebWindow(WebKitWebContext* context, const WindowOptions& o, std::shared_ptr<PageLinkHub> hub)
        : label_(o.label), theme_(o.theme), maximizable_(o.maximizable), minimizable_(o.minimizable),
          above_(o.always_on_top), devtools_enabled_(o.devtools.value_or(false)), hub_(std::move(hub)) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, o.title.c_str());
        gtk_window_set_default_size(window_, static_cast<int>(o.width), static_cast<int>(o.height));
        GdkGeometry geometry{};
        int hints = 0;
        if (o.min_width || o.min_height) {
            geometry.min_width = static_cast<int>(o.min_width.value_or(0));
            geometry.min_height = static_cast<int>(o.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (o.max_width || o.max_height) {
            geometry.max_width = static_cast<int>(o.max_width.value_or(G_MAXSHORT));
            geometry.max_height = static_cast<int>(o.max_height.value_or(G_MAXSHORT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints) gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
        gtk_window_set_resizable(window_, o.resizable);
        gtk_window_set_deletable(window_, o.closable);
        gtk_window_set_decorated(window_, o.decorations);
        gtk_window_set_focus_on_map(window_, o.focus);
        gtk_window_set_accept_focus(window_, o.focusable);
        gtk_window_set_keep_above(window_, o.always_on_top);
        gtk_window_set_keep_below(window_, o.always_on_bottom);
        gtk_window_set_skip_taskbar_hint(window_, o.skip_taskbar);
        gtk_window_set_skip_pager_hint(window_, o.skip_taskbar);
        if (o.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        if (o.x && o.y) gtk_window_move(window_, static_cast<int>(*o.x), static_cast<int>(*o.y));
        if (o.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
            gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        }
        if (o.theme)
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                         *o.theme == Theme::Dark, nullptr);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        for (const auto& script : o.init_scripts) {
            WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, s);
            webkit_user_script_unref(s);
        }
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
        g_object_unref(content);
        g_object_set_data_full(G_OBJECT(view_), kLabelKey, g_strdup(o.label.c_str()), g_free);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, o.devtools.value_or(false));
        webkit_settings_set_enable_javascript(settings, !o.javascript_disabled);
        if (o.user_agent) webkit_settings_set_user_agent(settings, o.user_agent->c_str());
        if (o.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view_, &clear);
        } else if (o.background_color) {
            auto c = *o.background_color;
            GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
            webkit_web_view_set_background_color(view_, &rgba);
        }
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        gtk_widget_show(box_);
        accel_group_ = gtk_accel_group_new();
        gtk_window_add_accel_group(window_, accel_group_);
        if (!o.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(view_));
        zoom_hotkeys_ = o.zoom_hotkeys_enabled;

        g_signal_connect(view_, "user-message-received",
                         G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* m, gpointer self) -> gboolean {
                             return static_cast<GtkWebWindow*>(self)->on_user_message(m);
                         }),
                         this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             return static_cast<GtkWebWindow*>(self)->on_delete();
                         }),
                         this);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<GtkWebWindow*>(self)->on_destroy();
                         }),
                         this);
        g_signal_connect(window_, "key-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                             return static_cast<GtkWebWindow*>(self)->on_key(e);
                         }),
                         this);
        g_signal_connect(window_, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                             if (e->changed_mask & GDK_WINDOW_STATE_ABOVE)
                                 static_cast<GtkWebWindow*>(self)->above_ =
                                     (e->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
                             return FALSE;
                         }),
                         this);
        g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                             auto* w = static_cast<GtkWebWindow*>(self);
                             w->emit(gtk_window_is_active(w->window_) ? WindowEventKind::Focused
                                                                      : WindowEventKind::Unfocused);
                         }),
                         this);

        webkit_web_view_load_uri(view_, o.url.c_str());
        gtk_widget_show(GTK_WIDGET(view_));
        if (o.maximized) gtk_window_maximize(window_);
        if (o.fullscreen) gtk_window_fullscreen(window_);
        gtk_widget_realize(GTK_WIDGET(window_));
        if (o.content_protected) set_excluded_from_capture(native_handle(), true);  // before it is ever shown
        if (o.visible) gtk_widget_show(GTK_WIDGET(window_));
    }

    ~GtkWebWindow() override {
        if (popup_) gtk_widget_destroy(popup_);
        if (accel_group_) g_object_unref(accel_group_);
        if (link_) link_->close();
        if (window_) {
            g_signal_handlers_disconnect_by_data(view_, this);
            g_signal_handlers_disconnect_by_data(window_, this);
            if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
            g_object_unref(window_);
        }
    }

    void show() override {
        gtk_widget_show(GTK_WIDGET(window_));
    }
    void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    void set_focus() override { gtk_window_present(window_); }
    void request_close() override { gtk_window_close(window_); }
    void destroy() override {
        if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
    }
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    bool is_focused() const override { return gtk_window_is_active(window_); }
    std::string title() const override {
        const char* t = gtk_window_get_title(window_);
        return t ? t : "";
    }
    void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
    Point outer_position() const override {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        return {double(x), double(y)};
    }
    Point inner_position() const override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (!gdk) return outer_position();
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        return {double(x), double(y)};
    }
    Size inner_size() const override {
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        return {double(w), double(h)};
    }
    Size outer_size() const override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (!gdk) return inner_size();
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return {double(frame.width), double(frame.height)};
    }
    WindowState state() const override {
        WindowState s;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        s.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
        s.focused = gtk_window_is_active(window_);
        s.maximized = gtk_window_is_maximized(window_);
        s.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
        s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        s.decorated = gtk_window_get_decorated(window_);
        s.resizable = gtk_window_get_resizable(window_);
        s.maximizable = maximizable_ && s.resizable;
        s.minimizable = minimizable_;
        s.closable = gtk_window_get_deletable(window_);
        s.enabled = gtk_widget_get_sensitive(GTK_WIDGET(window_));
        s.always_on_top = above_;
        return s;
    }
    Rect webview_bounds() const override {
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        if (!gtk_widget_get_realized(GTK_WIDGET(view_)) || a.width <= 1) return {{0, 0}, inner_size()};
        return {{double(a.x), double(a.y)}, {double(a.width), double(a.height)}};
    }
    Theme theme() const override {
        if (theme_) return *theme_;
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark ? Theme::Dark : Theme::Light;
    }
    double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
    void set_position(Point p) override { gtk_window_move(window_, int(p.x), int(p.y)); }
    void set_size(Size s) override { gtk_window_resize(window_, int(s.width), int(s.height)); }
    void set_always_on_top(bool on) override {
        above_ = on;
        gtk_window_set_keep_above(window_, on);
    }
    void toggle_maximize() override {
        if (gtk_window_is_maximized(window_))
            gtk_window_unmaximize(window_);
        else
            gtk_window_maximize(window_);
    }
    Result<void> start_dragging() override {
        if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return fail("the window is not shown");
        Point at = pointer_position();
        gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, int(at.x), int(at.y), GDK_CURRENT_TIME);
        return {};
    }
    Result<void> toggle_devtools() override {
        if (!devtools_enabled_) return fail("developer tools are disabled for this window");
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
        if (webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return {};
    }
    void popup_menu(const std::vector<MenuNode>& items, std::optional<Point> at,
                    MenuActivation on_activate) override {
        if (popup_) gtk_widget_destroy(popup_);
        popup_ = gtk_menu_new();
        gtk_menu_attach_to_widget(GTK_MENU(popup_), GTK_WIDGET(view_), nullptr);
        MenuBuilder(std::make_shared<MenuActivation>(std::move(on_activate)), nullptr)
            .fill(GTK_MENU_SHELL(popup_), items);
        gtk_widget_show_all(popup_);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (at && gdk) {
            GdkRectangle rect{int(at->x), int(at->y), 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(popup_), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                                   nullptr);
        } else {
            gtk_menu_popup_at_pointer(GTK_MENU(popup_), nullptr);
        }
    }
    void set_menu_bar(const std::vector<MenuNode>& items, MenuActivation on_activate) override {
        if (menu_bar_) {
            gtk_widget_destroy(menu_bar_);
            menu_bar_ = nullptr;
        }
        if (items.empty()) return;
        menu_bar_ = gtk_menu_bar_new();
        MenuBuilder(std::make_shared<MenuActivation>(std::move(on_activate)), accel_group_)
            .fill(GTK_MENU_SHELL(menu_bar_), items);
        gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
        gtk_widget_show_all(menu_bar_);
    }
    void execute_editing_command(const std::string& command) override {
        webkit_web_view_execute_editing_command(view_, command.c_str());
    }
    void minimize() override { gtk_window_iconify(window_); }
    void set_fullscreen(bool on) override {
        if (on)
            gtk_window_fullscreen(window_);
        else
            gtk_window_unfullscreen(window_);
    }
    void set_ignore_cursor_events(bool ignore) override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (!gdk) return;
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
            cairo_region_destroy(empty);
        } else {
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
    }
    std::uint64_t native_handle() const override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
    }
    void load_url(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
    std::string url() const override {
        const char* u = webkit_web_view_get_uri(view_);
        return u ? u : "";
    }
    void evaluate_script(const std::string& script) override {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    void set_event_handler(std::function<void(WindowEvent&)> handler) override { handler_ = std::move(handler); }
    void set_call_handler(std::function<void(PageCall)> handler) override { call_handler_ = std::move(handler); }

    [[nodiscard]] WebKitWebView* view_for_testing() const { return view_; }

private:
    gboolean on_user_message(WebKitUserMessage* message) {
        const char* name = webkit_user_message_get_name(message);
        GVariant* params = webkit_user_message_get_parameters(message);
        if (g_strcmp0(name, pl::kDocumentMessage) == 0) {
            on_document(params, webkit_user_message_get_fd_list(message));
            return TRUE;
        }
        if (g_strcmp0(name, pl::kInvokeMessage) == 0) {
            on_invoke(message, params);
            return TRUE;
        }
        return FALSE;
    }

    // A new document of the main frame: its link replaces the previous document's.
    void on_document(GVariant* params, GUnixFDList* fds) {
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(pl::kDocumentSignature)) || !fds ||
            g_unix_fd_list_get_length(fds) != 1)
            return;
        const char* token = nullptr;
        const char* url = nullptr;
        g_variant_get(params, "(&s&s)", &token, &url);
        int fd = g_unix_fd_list_get(fds, 0, nullptr);
        if (fd < 0) return;
        if (link_) link_->close();
        link_ = std::make_shared<PageLink>(token, url, fd, hub_);
        hub_->add(link_);
    }

    void on_invoke(WebKitUserMessage* message, GVariant* params) {
        auto reply = std::make_shared<CallReply>(message);
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(pl::kInvokeSignature))) {
            reply->answer(false, "\"malformed page call\"");
            return;
        }
        const char* token = nullptr;
        const char* command = nullptr;
        const char* json = nullptr;
        gboolean is_bytes = FALSE;
        GVariant* bytes = nullptr;
        g_variant_get(params, "(&s&s&sb@ay)", &token, &command, &json, &is_bytes, &bytes);
        if (!link_ || link_->document() != token || !link_->is_open() || !call_handler_) {
            g_variant_unref(bytes);
            reply->answer(false, "\"the calling page is gone\"");
            return;
        }
        PageCall call;
        call.page = link_;
        call.view_url = url();
        call.command = command;
        if (is_bytes) {
            gsize n = 0;
            const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
            call.body = std::vector<std::uint8_t>(data, data + n);
        } else {
            call.body = std::string(json);
        }
        g_variant_unref(bytes);
        call.reply = [reply](bool ok, std::string text) { reply->answer(ok, std::move(text)); };
        auto handler = call_handler_;  // the handler may close this window
        handler(std::move(call));
    }

    void emit(WindowEventKind kind) {
        WindowEvent e{kind};
        if (handler_) handler_(e);
    }

    gboolean on_delete() {
        WindowEvent e{WindowEventKind::CloseRequested};
        if (handler_) handler_(e);
        return e.close_prevented ? TRUE : FALSE;
    }

    void on_destroy() {
        destroyed_ = true;
        if (link_) link_->close();
        auto handler = handler_;  // the handler may delete this object
        WindowEvent e{WindowEventKind::Destroyed};
        if (handler) handler(e);
    }

    gboolean on_key(GdkEventKey* e) {
        if (!zoom_hotkeys_ || !(e->state & GDK_CONTROL_MASK)) return FALSE;
        double zoom = webkit_web_view_get_zoom_level(view_);
        switch (e->keyval) {
            case GDK_KEY_plus:
            case GDK_KEY_equal:
            case GDK_KEY_KP_Add:
                zoom = std::min(zoom * 1.2, 5.0);
                break;
            case GDK_KEY_minus:
            case GDK_KEY_KP_Subtract:
                zoom = std::max(zoom / 1.2, 0.2);
                break;
            case GDK_KEY_0:
            case GDK_KEY_KP_0:
                zoom = 1.0;
                break;
            default:
                return FALSE;
        }
        webkit_web_view_set_zoom_level(view_, zoom);
        return TRUE;
    }

    std::string label_;
    std::optional<Theme> theme_;
    bool maximizable_, minimizable_;
    bool above_;  // keep-above as last requested or reported by the window manager
    bool devtools_enabled_;
    GtkWindow* window_ = nullptr;
    GtkWidget* box_ = nullptr;  // the menu bar, when there is one, above the web view
    GtkWidget* menu_bar_ = nullptr;
    GtkWidget* popup_ = nullptr;  // the last context menu
    GtkAccelGroup* accel_group_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool destroyed_ = false;
    bool zoom_hotkeys_ = false;
    std::function<void(WindowEvent&)> handler_;
    std::function<void(PageCall)> call_handler_;
    std::shared_ptr<PageLinkHub> hub_;
    std::shared_ptr<PageLink> link_;  // the current document's
};

class WebKitHost final : public WebViewHost {
public:
    WebKitHost() : context_(webkit_web_context_get_default()), hub_(std::make_shared<PageLinkHub>()) {
        install_web_extension(context_);
    }

    Result<void> register_scheme(const std::string& scheme, SchemeHandler handler) override {
        if (handlers_.contains(scheme)) return fail("scheme " + scheme + " is already registered");
        auto& stored = handlers_[scheme] = std::make_unique<SchemeHandler>(std::move(handler));
        webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, stored.get(), nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return {};
    }

    Result<std::unique_ptr<WebWindow>> create_window(const WindowOptions& options) override {
        return std::unique_ptr<WebWindow>(std::make_unique<GtkWebWindow>(context_, options, hub_));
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
    WebKitWebContext* context_;
    std::shared_ptr<PageLinkHub> hub_;
    std::map<std::string, std::unique_ptr<SchemeHandler>> handlers_;
};

}  // namespace

void add_echo_script_handler_for_testing(WebWindow& window, const std::string& name, std::function<void()> on_message) {
    auto* gtk = dynamic_cast<GtkWebWindow*>(&window);
    if (!gtk) return;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(gtk->view_for_testing());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
    auto* callback = new std::function<void()>(std::move(on_message));
    const std::string signal = "script-message-with-reply-received::" + name;
    g_signal_connect_data(content, signal.c_str(),
                          G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) -> gboolean {
                              (*static_cast<std::function<void()>*>(data))();
                              JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
                              webkit_script_message_reply_return_value(reply, answer);
                              g_object_unref(answer);
                              return TRUE;
                          }),
                          callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          G_CONNECT_DEFAULT);
}

Result<std::unique_ptr<WebViewHost>> make_webview_host() {
    return std::unique_ptr<WebViewHost>(std::make_unique<WebKitHost>());
}

}  // namespace platform
