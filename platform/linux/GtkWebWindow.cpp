// The GTK web window (GtkWebWindow.h).
#include "GtkWebWindow.h"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "BareTransparency.h"
#include "ContentBoundaryPolicy.h"
#include "GtkMenus.h"
#include "PageLink.h"
#include "platform/PageCallLimits.h"
#include "platform/ScreenCapture.h"
#include "platform/Utf8.h"

namespace platform::linux_x11 {
namespace {

namespace pl = page_link;

// The one answer of a page call, sent from whichever thread gives it on the calling document's
// own link (no hop to the main loop or to the engine's message queue); a call dropped without an
// answer fails with a text saying so. Once the document is gone, nobody is left to answer.
class CallReply {
  public:
    CallReply(std::shared_ptr<PageLink> link, std::uint32_t call)
        : link_(std::move(link)), call_(call) {}
    ~CallReply() { answer(false, "\"the call was dropped without an answer\""); }
    void answer(bool ok, std::string json) {
        if (answered_.exchange(true)) return;
        // The page reads the answer as a string: a stray byte in a value must not lose it.
        if (!is_valid_utf8(json)) json = utf8_lossy(json);
        (void)link_->send_reply(call_, ok, json);
    }

  private:
    const std::shared_ptr<PageLink> link_;
    const std::uint32_t call_;
    std::atomic<bool> answered_{false};
};

// The body of a page call that came as a memory file (`fd`, taken here): mapped, not copied.
// The file must be sealed against shrinking and writing, so that what is mapped stays as it
// was sent; none when it is not, or cannot be mapped.
std::optional<PageCallBlock> map_call_body(int fd, bool text) {
    if (fd < 0) return std::nullopt;
    struct stat info {};
    const int seals = fcntl(fd, F_GET_SEALS);
    const int needed = F_SEAL_SHRINK | F_SEAL_WRITE;
    if (seals < 0 || (seals & needed) != needed || fstat(fd, &info) != 0 || info.st_size < 0) {
        close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) {
        close(fd);
        return PageCallBlock{nullptr, {}, text};
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return std::nullopt;
    std::shared_ptr<const void> hold(map,
                                     [size](const void* p) { munmap(const_cast<void*>(p), size); });
    return PageCallBlock{std::move(hold), {static_cast<const char*>(map), size}, text};
}

GdkDevice* pointer_device() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

class GtkWebWindow final : public WebWindow {
  public:
    // `related`, when set, is a view whose web process the new view shares.
    GtkWebWindow(WebKitWebContext* context, WebKitWebView* related, const WindowOptions& o,
                 std::shared_ptr<PageLinkHub> hub, std::shared_ptr<const ContentBoundary> boundary)
        : label_(o.label),
          theme_(o.theme),
          maximizable_(o.maximizable),
          minimizable_(o.minimizable),
          above_(o.always_on_top),
          devtools_enabled_(o.devtools.value_or(false)),
          hub_(std::move(hub)),
          boundary_(std::move(boundary)) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, o.title.c_str());
        // The label is the window's role (WM_WINDOW_ROLE): what a compositing manager's rules
        // and a window manager's can tell the client's windows apart by.
        gtk_window_set_role(window_, o.label.c_str());
        gtk_window_set_default_size(window_, static_cast<int>(o.width), static_cast<int>(o.height));
        if (o.min_width || o.min_height)
            min_size_ = {o.min_width.value_or(0), o.min_height.value_or(0)};
        if (o.max_width || o.max_height)
            max_size_ = {o.max_width.value_or(G_MAXSHORT), o.max_height.value_or(G_MAXSHORT)};
        // A window the user cannot resize keeps the size it is given: GTK's own fixed size
        // would grow it to the web view's natural size (200x200).
        if (!o.resizable) fixed_size_ = Size{o.width, o.height};
        apply_size_hints();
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
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(GTK_WIDGET(window_), visual);
            gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        }
        if (o.theme)
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                         *o.theme == Theme::Dark, nullptr);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        add_page_scripts(content, o.init_scripts, *boundary_);
        add_boundary_guard(content, *boundary_);
        // Settings of its own: a related view would otherwise share those of the view it is
        // related to.
        WebKitSettings* own_settings = webkit_settings_new();
        // A related view takes its context from the view it is related to.
        view_ = WEBKIT_WEB_VIEW(
            related
                ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                               "user-content-manager", content, "settings", own_settings, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                               content, "settings", own_settings, nullptr));
        g_object_unref(own_settings);
        g_object_unref(content);
        g_object_set_data_full(G_OBJECT(view_), kLabelKey, g_strdup(o.label.c_str()), g_free);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, o.devtools.value_or(false));
        webkit_settings_set_enable_javascript(settings, !o.javascript_disabled);
        apply_boundary_settings(settings);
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
        if (o.transparent) bare_ = std::make_unique<BareTransparency>(window_, view_);
        zoom_hotkeys_ = o.zoom_hotkeys_enabled;

        keep_within_boundary();
        g_signal_connect(
            view_, "user-message-received",
            G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* m, gpointer self) -> gboolean {
                return static_cast<GtkWebWindow*>(self)->on_user_message(m);
            }),
            this);
        g_signal_connect(
            view_, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                static_cast<GtkWebWindow*>(self)->on_web_process_terminated();
            }),
            this);
        // The window manager may reshape its frame when it moves or resizes the window.
        g_signal_connect_after(window_, "configure-event",
                               G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                                   auto* w = static_cast<GtkWebWindow*>(self);
                                   if (w->click_through_) w->apply_input_shape();
                                   return FALSE;
                               }),
                               this);
        g_signal_connect(window_, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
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
        g_signal_connect(
            window_, "window-state-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                if (e->changed_mask & GDK_WINDOW_STATE_ABOVE)
                    static_cast<GtkWebWindow*>(self)->above_ =
                        (e->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
                return FALSE;
            }),
            this);
        g_signal_connect(window_, "map-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* w = static_cast<GtkWebWindow*>(self);
                             if (w->click_through_) w->apply_input_shape();
                             if (w->shadowless_) w->refuse_shadow();
                             return FALSE;
                         }),
                         this);
        // RandR told GTK of a change of the monitors.
        g_signal_connect(
            gtk_widget_get_screen(GTK_WIDGET(window_)), "monitors-changed",
            G_CALLBACK(+[](GdkScreen*, gpointer self) {
                static_cast<GtkWebWindow*>(self)->emit(WindowEventKind::MonitorsChanged);
            }),
            this);
        g_signal_connect(window_, "notify::is-active",
                         G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                             auto* w = static_cast<GtkWebWindow*>(self);
                             w->emit(gtk_window_is_active(w->window_) ? WindowEventKind::Focused
                                                                      : WindowEventKind::Unfocused);
                         }),
                         this);

        if (related && webkit_web_view_is_loading(related))
            load_after(related, o.url);
        else
            webkit_web_view_load_uri(view_, o.url.c_str());
        gtk_widget_show(GTK_WIDGET(view_));
        if (o.maximized) gtk_window_maximize(window_);
        if (o.fullscreen) gtk_window_fullscreen(window_);
        gtk_widget_realize(GTK_WIDGET(window_));
        if (!o.shadow) {
            shadowless_ = true;
            refuse_shadow();
        }
        if (o.content_protected)
            set_excluded_from_capture(native_handle(), true);  // before it is ever shown
        if (o.visible) gtk_widget_show(GTK_WIDGET(window_));
    }

    ~GtkWebWindow() override {
        bare_.reset();
        stop_waiting_for_first_view();
        if (put_back_source_) g_source_remove(put_back_source_);
        if (popup_) gtk_widget_destroy(popup_);
        if (accel_group_) g_object_unref(accel_group_);
        if (link_) link_->close();
        if (window_) {
            g_signal_handlers_disconnect_by_data(view_, this);
            g_signal_handlers_disconnect_by_data(window_, this);
            g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
            if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
            g_object_unref(window_);
        }
    }

    void show() override {
        if (bare_ && !gtk_widget_get_visible(GTK_WIDGET(window_))) bare_->before_show();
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
    void set_title(const std::string& title) override {
        gtk_window_set_title(window_, title.c_str());
    }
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
        s.resizable = !fixed_size_;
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
        if (!gtk_widget_get_realized(GTK_WIDGET(view_)) || a.width <= 1)
            return {{0, 0}, inner_size()};
        return {{double(a.x), double(a.y)}, {double(a.width), double(a.height)}};
    }
    Theme theme() const override {
        if (theme_) return *theme_;
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return dark ? Theme::Dark : Theme::Light;
    }
    double scale_factor() const override {
        return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    }
    void set_position(Point p) override { gtk_window_move(window_, int(p.x), int(p.y)); }
    void set_size(Size s) override {
        if (fixed_size_) {
            fixed_size_ = s;
            apply_size_hints();
        }
        gtk_window_resize(window_, int(s.width), int(s.height));
    }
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
        gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, int(at.x), int(at.y),
                                   GDK_CURRENT_TIME);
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
            gtk_menu_popup_at_rect(GTK_MENU(popup_), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                                   GDK_GRAVITY_NORTH_WEST, nullptr);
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
        click_through_ = ignore;
        apply_input_shape();
        if (bare_) bare_->set_click_through(ignore);
    }
    void raise() override {
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_raise(gdk);
    }
    void set_skip_taskbar(bool skip) override {
        gtk_window_set_skip_taskbar_hint(window_, skip);
        gtk_window_set_skip_pager_hint(window_, skip);
        gtk_window_set_type_hint(window_,
                                 skip ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_NORMAL);
    }
    void set_accept_focus(bool accept) override {
        gtk_window_set_accept_focus(window_, accept);
        gtk_window_set_focus_on_map(window_, accept);
    }
    void set_owner(WebWindow* owner) override {
        if (GtkWindow* before = gtk_window_get_transient_for(window_))
            g_signal_handlers_disconnect_matched(before, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                 nullptr, window_);
        GtkWindow* parent = owner ? static_cast<GtkWebWindow*>(owner)->window_ : nullptr;
        gtk_window_set_transient_for(window_, parent);
        if (!parent) return;
        // Told again once the owner is mapped, after the window manager has taken it on.
        g_signal_connect_object(
            parent, "map", G_CALLBACK(+[](GtkWidget* owner_widget, gpointer owned) {
                gtk_window_set_transient_for(GTK_WINDOW(owned), nullptr);
                gtk_window_set_transient_for(GTK_WINDOW(owned), GTK_WINDOW(owner_widget));
            }),
            window_, static_cast<GConnectFlags>(0));
    }
    void set_content_protected(bool on) override {
        if (std::uint64_t xid = native_handle()) set_excluded_from_capture(xid, on);
    }
    std::uint64_t native_handle() const override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
    }
    void load_url(const std::string& url) override {
        stop_waiting_for_first_view();
        webkit_web_view_load_uri(view_, url.c_str());
    }
    std::string url() const override {
        if (deferred_url_) return *deferred_url_;
        const char* u = webkit_web_view_get_uri(view_);
        return u ? u : "";
    }
    void evaluate_script(const std::string& script) override {
        webkit_web_view_evaluate_javascript(view_, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
    void set_event_handler(std::function<void(WindowEvent&)> handler) override {
        handler_ = std::move(handler);
    }
    void set_call_handler(std::function<void(PageCall)> handler) override {
        call_handler_ = std::move(handler);
    }

    void choose_files(const FileChooserOptions& o, FileChooserAnswer answer) override {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            o.title.empty() ? nullptr : o.title.c_str(), window_,
            o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            "_Cancel", GTK_RESPONSE_CANCEL, o.directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT,
            nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(chooser, o.multiple);
        if (o.default_path) {
            if (g_file_test(o.default_path->c_str(), G_FILE_TEST_IS_DIR))
                gtk_file_chooser_set_current_folder(chooser, o.default_path->c_str());
            else
                gtk_file_chooser_set_filename(chooser, o.default_path->c_str());
        }
        for (const auto& filter : o.filters) {
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter.name.c_str());
            for (const auto& extension : filter.extensions)
                gtk_file_filter_add_pattern(f, extension == "*" ? "*" : ("*." + extension).c_str());
            gtk_file_chooser_add_filter(chooser, f);  // takes the filter
        }
        // One answer: the user's, or none when the dialog goes with its window.
        struct Pending {
            FileChooserAnswer answer;
            bool answered = false;
            void finish(std::vector<std::string> paths) {
                if (std::exchange(answered, true)) return;
                auto done = std::move(answer);
                done(std::move(paths));
            }
        };
        auto* pending = new Pending{std::move(answer)};
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             std::vector<std::string> paths;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 for (GSList* l = list; l; l = l->next) {
                                     paths.emplace_back(static_cast<char*>(l->data));
                                     g_free(l->data);
                                 }
                                 g_slist_free(list);
                             }
                             static_cast<Pending*>(data)->finish(std::move(paths));
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         pending);
        g_signal_connect_data(
            dialog, "destroy",
            G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Pending*>(data)->finish({}); }),
            pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
            G_CONNECT_DEFAULT);
        gtk_widget_show(dialog);
    }

    [[nodiscard]] WebKitWebView* web_view() const { return view_; }

  private:
    // The main frame's loads: the policy of what it may show, and the URL of each load that
    // committed, from which the calls of its documents are judged.
    void keep_within_boundary() {
        g_signal_connect(view_, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                             auto* w = static_cast<GtkWebWindow*>(self);
                             auto boundary = w->boundary_;  // the handler may close us
                             if (decide_within_boundary(decision, type, *boundary, w->gestures_))
                                 return TRUE;
                             return let_navigation_go_on(view, decision, type, *boundary);
                         }),
                         this);
        g_signal_connect(view_, "script-dialog",
                         G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
                             return refuse_unload(dialog);
                         }),
                         nullptr);
        // The gestures of the user, each of which may open one address elsewhere.
        for (const char* signal : {"button-press-event", "key-press-event"})
            g_signal_connect(view_, signal,
                             G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                                 static_cast<GtkWebWindow*>(self)->gestures_.user_acted();
                                 return FALSE;
                             }),
                             this);
        // A refused load of the main frame, or one outside the application that failed, leaves
        // the document as it is: the engine shows no error page in its place.
        g_signal_connect(view_, "load-failed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                        gpointer self) -> gboolean {
                             return !is_app_url(*static_cast<GtkWebWindow*>(self)->boundary_,
                                                uri ? uri : "");
                         }),
                         this);
        // window.open asks for the new view directly: the address goes where a new window's would.
        g_signal_connect(view_, "create",
                         G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action,
                                        gpointer self) -> GtkWidget* {
                             auto* w = static_cast<GtkWebWindow*>(self);
                             auto boundary = w->boundary_;
                             hand_over_new_view(action, *boundary, w->gestures_);
                             return nullptr;
                         }),
                         this);
        g_signal_connect(view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                             auto* w = static_cast<GtkWebWindow*>(self);
                             switch (event) {
                                 case WEBKIT_LOAD_STARTED:
                                     w->load_provisional_ = true;
                                     break;
                                 case WEBKIT_LOAD_COMMITTED: {
                                     const char* uri = webkit_web_view_get_uri(view);
                                     w->committed_url_ = uri ? uri : "";
                                     w->load_provisional_ = false;
                                     // A document outside the application gets no link of
                                     // its own; the one it replaced is gone all the same, and
                                     // the application's page comes back in its place.
                                     if (is_app_url(*w->boundary_, w->committed_url_)) {
                                         w->app_url_ = w->committed_url_;
                                     } else {
                                         w->end_document();
                                         w->put_back_app_page();
                                     }
                                     break;
                                 }
                                 case WEBKIT_LOAD_FINISHED:  // also after a load that failed
                                     w->load_provisional_ = false;
                                     break;
                                 default:
                                     break;
                             }
                         }),
                         this);
    }

    // Loads the application's last page again once the main frame has shown a document outside
    // the application (which nothing should let it do). Not from within the load's own signal.
    void put_back_app_page() {
        if (app_url_.empty() || put_back_source_) return;
        put_back_source_ = g_idle_add(
            +[](gpointer self) -> gboolean {
                auto* w = static_cast<GtkWebWindow*>(self);
                w->put_back_source_ = 0;
                if (!is_app_url(*w->boundary_, w->committed_url_))
                    webkit_web_view_load_uri(w->view_, w->app_url_.c_str());
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // A window made while the view whose web process it shares is loading a page loads its own
    // page once that load has ended (or that view has gone): its document does not compete with
    // the first window's for the web process, so the first page paints as soon as it can.
    void load_after(WebKitWebView* first, const std::string& url) {
        deferred_url_ = url;
        g_weak_ref_init(&first_view_, first);
        g_signal_connect(first, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED)
                                 static_cast<GtkWebWindow*>(self)->load_deferred();
                         }),
                         this);
        g_signal_connect_swapped(first, "web-process-terminated", G_CALLBACK(+[](gpointer self) {
                                     static_cast<GtkWebWindow*>(self)->load_deferred();
                                 }),
                                 this);
        g_signal_connect_swapped(first, "destroy", G_CALLBACK(+[](gpointer self) {
                                     static_cast<GtkWebWindow*>(self)->load_deferred();
                                 }),
                                 this);
    }

    void load_deferred() {
        if (!deferred_url_) return;
        const std::string url = *deferred_url_;
        stop_waiting_for_first_view();
        webkit_web_view_load_uri(view_, url.c_str());
    }

    void stop_waiting_for_first_view() {
        if (!deferred_url_) return;
        deferred_url_.reset();
        if (auto* first = static_cast<WebKitWebView*>(g_weak_ref_get(&first_view_))) {
            g_signal_handlers_disconnect_by_data(first, this);
            g_object_unref(first);
        }
        g_weak_ref_clear(&first_view_);
    }

    // The size limits as hints to the window manager; a fixed size is both limits.
    void apply_size_hints() {
        GdkGeometry geometry{};
        int hints = 0;
        if (min_size_ || fixed_size_) {
            const Size min = fixed_size_ ? *fixed_size_ : *min_size_;
            geometry.min_width = static_cast<int>(min.width);
            geometry.min_height = static_cast<int>(min.height);
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (max_size_ || fixed_size_) {
            const Size max = fixed_size_ ? *fixed_size_ : *max_size_;
            geometry.max_width = static_cast<int>(max.width);
            geometry.max_height = static_cast<int>(max.height);
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(window_, nullptr, hints ? &geometry : nullptr,
                                      static_cast<GdkWindowHints>(hints));
    }

    // The input shape of the window, and of the frame a reparenting window manager put around
    // it: empty while the window lets the pointer through, the whole window otherwise. A window
    // manager makes a new frame each time the window is shown, and one that follows the
    // window's input shape notices only a change made while it manages the window, so this runs
    // again after every map.
    void apply_input_shape() {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (!gdk) return;
        if (click_through_) {
            cairo_region_t* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
            cairo_region_destroy(empty);
        } else {
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
        if (!GDK_IS_X11_WINDOW(gdk) || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
        Display* display = GDK_WINDOW_XDISPLAY(gdk);
        const ::Window frame = frame_of(display, GDK_WINDOW_XID(gdk));
        if (frame == GDK_WINDOW_XID(gdk)) return;
        GdkDisplay* gdk_display = gdk_window_get_display(gdk);
        gdk_x11_display_error_trap_push(gdk_display);  // the frame may be gone already
        if (click_through_)
            XShapeCombineRectangles(display, frame, ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                                    Unsorted);
        else
            XShapeCombineMask(display, frame, ShapeInput, 0, 0, None, ShapeSet);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }

    // Asks compositing managers to draw no shadow under the window: those that honour
    // _COMPTON_SHADOW read it on the top-level window, which under a reparenting window manager
    // is the frame, made anew each time the window is shown, so this runs again after every map.
    // (xcompmgr -c has no such switch: it shadows every window.)
    void refuse_shadow() {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
        Display* display = GDK_WINDOW_XDISPLAY(gdk);
        const Atom property =
            gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk), "_COMPTON_SHADOW");
        const unsigned long none = 0;
        auto refuse = [&](::Window window) {
            XChangeProperty(display, window, property, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&none), 1);
        };
        refuse(GDK_WINDOW_XID(gdk));
        if (!gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
        const ::Window frame = frame_of(display, GDK_WINDOW_XID(gdk));
        if (frame == GDK_WINDOW_XID(gdk)) return;
        GdkDisplay* gdk_display = gdk_window_get_display(gdk);
        gdk_x11_display_error_trap_push(gdk_display);  // the frame may be gone already
        refuse(frame);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }

    // The top-level window that holds `window`: the window manager's frame, or the window itself.
    static ::Window frame_of(Display* display, ::Window window) {
        GdkDisplay* gdk_display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gdk_display);
        ::Window current = window;
        for (;;) {
            ::Window root = 0, parent = 0;
            ::Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, current, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            if (parent == 0 || parent == root) break;
            current = parent;
        }
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return current;
    }

    gboolean on_user_message(WebKitUserMessage* message) {
        const char* name = webkit_user_message_get_name(message);
        GVariant* params = webkit_user_message_get_parameters(message);
        if (g_strcmp0(name, pl::kDocumentMessage) == 0) {
            on_document(params, webkit_user_message_get_fd_list(message));
            return TRUE;
        }
        if (g_strcmp0(name, pl::kInvokeMessage) == 0) {
            on_invoke(params, webkit_user_message_get_fd_list(message));
            return TRUE;
        }
        return FALSE;
    }

    // A new document of the main frame: its link replaces the previous document's.
    void on_document(GVariant* params, GUnixFDList* fds) {
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(pl::kDocumentSignature)) ||
            !fds || g_unix_fd_list_get_length(fds) != 1)
            return;
        const char* token = nullptr;
        const char* url = nullptr;
        g_variant_get(params, "(&s&s)", &token, &url);
        int fd = g_unix_fd_list_get(fds, 0, nullptr);
        if (fd < 0) return;
        const bool replaced = link_ != nullptr;
        if (link_) link_->close();
        link_ = std::make_shared<PageLink>(token, url, fd, hub_);
        hub_->add(link_);
        if (replaced) emit(WindowEventKind::DocumentGone);
    }

    // The web process ended: its document is gone; a new one may follow on reload.
    void on_web_process_terminated() { end_document(); }

    // The main frame's document with a link is gone, and no new one replaces it yet.
    void end_document() {
        if (!link_) return;
        link_->close();
        link_.reset();
        emit(WindowEventKind::DocumentGone);
    }

    // A call of the current document; one of another document (gone, or of another build that
    // numbers nothing) has nobody to answer. A large body comes as a sealed memory file (`fds`)
    // that is mapped here and read off the main thread.
    void on_invoke(GVariant* params, GUnixFDList* fds) {
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(pl::kInvokeSignature))) return;
        const char* token = nullptr;
        const char* command = nullptr;
        guint32 number = 0;
        GVariant* json = nullptr;
        gboolean is_bytes = FALSE;
        GVariant* bytes = nullptr;
        // The body is taken as it came, unchecked: its reader checks it, in one pass.
        g_variant_get(params, "(&s&su@sb@ay)", &token, &command, &number, &json, &is_bytes, &bytes);
        auto release = [&] {
            g_variant_unref(json);
            g_variant_unref(bytes);
        };
        if (!link_ || link_->document() != token || !link_->is_open()) {
            release();
            return;
        }
        auto reply = std::make_shared<CallReply>(link_, number);
        if (!call_handler_) {
            release();
            reply->answer(false, "\"the calling page is gone\"");
            return;
        }
        if (load_provisional_) {
            release();
            reply->answer(false, "\"the window is loading another page\"");
            return;
        }
        PageCall call;
        call.page = link_;
        call.view_url = committed_url_;
        call.command = command;
        if (fds && g_unix_fd_list_get_length(fds) == 1) {
            release();
            auto block = map_call_body(g_unix_fd_list_get(fds, 0, nullptr), !is_bytes);
            if (!block) {
                reply->answer(false, "\"the call's body could not be read\"");
                return;
            }
            if (block->data.size() > platform::kMaxCallBody) {
                reply->answer(false, platform::body_too_long_json(call.command));
                return;
            }
            call.body = std::move(*block);
        } else {
            // The extension refuses a longer body before it sends it; one sent anyway is refused
            // before it is copied.
            gsize n = 0;
            const auto* data =
                static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
            const auto* text = static_cast<const char*>(g_variant_get_data(json));
            gsize text_size = text ? g_variant_get_size(json) : 0;
            if (text_size > 0 && text[text_size - 1] == '\0') --text_size;  // its terminator
            if ((is_bytes ? n : text_size) > platform::kMaxCallBody) {
                release();
                reply->answer(false, platform::body_too_long_json(call.command));
                return;
            }
            if (is_bytes)
                call.body = std::vector<std::uint8_t>(data, data + n);
            else
                call.body = std::string(text, text_size);
            release();
        }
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
    std::optional<Size> min_size_, max_size_;  // the size limits the window was made with
    std::optional<Size> fixed_size_;           // the size of a window the user cannot resize
    bool devtools_enabled_;
    GtkWindow* window_ = nullptr;
    GtkWidget* box_ = nullptr;  // the menu bar, when there is one, above the web view
    GtkWidget* menu_bar_ = nullptr;
    GtkWidget* popup_ = nullptr;  // the last context menu
    GtkAccelGroup* accel_group_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool destroyed_ = false;
    bool zoom_hotkeys_ = false;
    bool click_through_ = false;  // the pointer passes through the window and its frame
    bool shadowless_ = false;     // compositing managers are asked to draw no shadow under it
    // A transparent window's shape and backdrop without a compositing manager.
    std::unique_ptr<BareTransparency> bare_;
    std::function<void(WindowEvent&)> handler_;
    std::function<void(PageCall)> call_handler_;
    std::shared_ptr<PageLinkHub> hub_;
    std::shared_ptr<PageLink> link_;  // the current document's
    std::shared_ptr<const ContentBoundary> boundary_;
    // The page to load once the first view's load has ended (load_after), and that view.
    std::optional<std::string> deferred_url_;
    GWeakRef first_view_{};
    std::string committed_url_;  // the main frame's URL when its last load committed
    std::string app_url_;        // the last such URL of the application
    guint put_back_source_ = 0;  // the idle source of put_back_app_page
    GestureBudget gestures_;
    bool load_provisional_ = false;  // a load of the main frame started and has not committed
};

}  // namespace

Point pointer_position() {
    int x = 0, y = 0;
    if (GdkDevice* pointer = pointer_device()) gdk_device_get_position(pointer, nullptr, &x, &y);
    return {double(x), double(y)};
}

std::unique_ptr<WebWindow> make_gtk_web_window(WebKitWebContext* context, WebKitWebView* related,
                                               const WindowOptions& options,
                                               std::shared_ptr<PageLinkHub> hub,
                                               std::shared_ptr<const ContentBoundary> boundary) {
    return std::make_unique<GtkWebWindow>(context, related, options, std::move(hub),
                                          std::move(boundary));
}

WebKitWebView* web_view_of(WebWindow& window) {
    auto* gtk = dynamic_cast<GtkWebWindow*>(&window);
    return gtk ? gtk->web_view() : nullptr;
}

}  // namespace platform::linux_x11
