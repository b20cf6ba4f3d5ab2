// The tray icon on Linux: a StatusNotifierItem indicator (libayatana-appindicator) whose menu
// is a GTK menu exported over D-Bus. The tray host draws it and opens the menu itself, so no
// clicks reach us there. Where the desktop has no StatusNotifierItem host, the library falls
// back to an XEmbed status icon, which we make ourselves so that clicks reach the handler.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <glib/gstdio.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/PrivateFiles.h"
#include "platform/Tray.h"

namespace platform {
namespace {

constexpr const char* kTrayKey = "atrium-tray";
constexpr const char* kIconDirName = "atrium-tray";

class LinuxTray;

// Turns an id into a file name part: every character other than an ASCII letter, a digit, '-' or
// '_' becomes '_', so "my app/1" gives "my_app_1". An empty id gives "tray".
std::string safe_file_stem(const std::string& id) {
    std::string out;
    for (char c : id) out += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
    return out.empty() ? "tray" : out;
}

// 64-bit FNV-1a over the bytes, with the seed XORed into the offset basis. The icon width is
// passed as the seed, so two images with the same bytes but a different width get different names.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
    for (auto b : bytes) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Frees `error`, so the caller must not use it afterwards. A null error reads "unknown error".
std::string glib_error_text(const std::string& call, const std::string& object, GError* error) {
    std::string text = call + "(" + object + "): " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return text;
}

std::string default_icon_dir() {
    return std::string(g_get_user_runtime_dir()) + "/" + kIconDirName;
}

// g_bytes_new copies the pixels, and the pixbuf keeps its own reference, so the unref here drops
// only this one. The data is 8-bit RGBA with a row stride of width * 4: a 32 x 32 icon has
// 128-byte rows and 4096 bytes. Its size is checked by check_tray_icon before each call here.
GdkPixbuf* make_pixbuf(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                       std::uint32_t height) {
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                  static_cast<int>(height), static_cast<int>(width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// Whether `path` is a file of our own making: a regular file (not a link) of this user.
bool is_own_file(const std::string& path) {
    // lstat does not follow a symbolic link, so a link placed at `path` fails the regular-file
    // test.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid();
}

// Indicator hosts load the icon from a file: it is written once per distinct image into a
// private (0700) directory (by default in the user's runtime directory), so restarts reuse
// the file.
Result<std::string> write_icon_file(const std::string& dir, const std::string& id,
                                    GdkPixbuf* pixbuf, const std::vector<std::uint8_t>& rgba,
                                    std::uint32_t width) {
    // Only the parent is created with create_folders; the icon folder itself goes through
    // ensure_private_folder.
    if (auto parent = std::filesystem::path(dir).parent_path().string(); !parent.empty()) {
        if (auto made = create_folders(parent); !made)
            return fail("mkdir(" + parent + "): " + made.error().text);
    }
    if (auto made = ensure_private_folder(dir); !made) return tl::unexpected(made.error());
    // The name is the cleaned id, a dash and the image hash as 16 zero-padded hex digits. The
    // stem, not the path, is returned because the indicator looks the icon up by name in its theme
    // path.
    std::string stem = fmt::format("{}-{:016x}", safe_file_stem(id), fnv1a(rgba, width));
    std::string path = dir + "/" + stem + ".png";
    // The same image always maps to the same name, so an existing file of ours is reused without
    // being rewritten.
    if (is_own_file(path)) return stem;
    gchar* png = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr))
        return fail(glib_error_text("gdk_pixbuf_save_to_buffer", path, error));
    auto written = write_private_file(path, {reinterpret_cast<const std::uint8_t*>(png), size});
    g_free(png);
    if (!written) return tl::unexpected(written.error());
    return stem;
}

GtkStatusIcon* make_fallback(AppIndicator* indicator);
void drop_fallback(AppIndicator* indicator, GtkStatusIcon* status_icon);

// AppIndicator with our own XEmbed fallback.
GType tray_indicator_type() {
    // Registered once, on first use. The subclass adds no fields, so its class and instance sizes
    // are AppIndicator's. Its class init points the library's fallback hooks at make_fallback and
    // drop_fallback.
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "AtriumTrayIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
            auto* c = static_cast<AppIndicatorClass*>(klass);
            c->fallback = make_fallback;
            c->unfallback = drop_fallback;
        },
        sizeof(AppIndicator), nullptr, GTypeFlags(0));
    return type;
}

class LinuxTray final : public TrayIndicator {
  public:
    explicit LinuxTray(TrayOptions options) : options_(std::move(options)) {}

    // The pixbuf comes first because the icon file is made from it and a fallback icon shows it.
    // The menu is built before the indicator exists so that set_menu has it. The host finds
    // <stem>.png through the icon name and the theme path.
    Result<void> start() {
        pixbuf_ = make_pixbuf(options_.icon_rgba, options_.icon_width, options_.icon_height);
        auto stem = write_icon_file(icon_dir_, options_.id, pixbuf_, options_.icon_rgba,
                                    options_.icon_width);
        if (!stem) return tl::unexpected(stem.error());
        build_menu();

        indicator_ = APP_INDICATOR(g_object_new(
            tray_indicator_type(), "id", options_.id.c_str(), "category", "ApplicationStatus",
            "icon-name", stem->c_str(), "icon-theme-path", icon_dir_.c_str(), nullptr));
        // make_fallback and drop_fallback find this tray through this key; until it is set,
        // make_fallback offers no icon.
        g_object_set_data(G_OBJECT(indicator_), kTrayKey, this);
        app_indicator_set_title(indicator_, options_.tooltip ? options_.tooltip->c_str() : nullptr);
        if (options_.title) app_indicator_set_label(indicator_, options_.title->c_str(), nullptr);
        app_indicator_set_menu(indicator_, menu_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // A StatusNotifierItem host taking the item or going away.
        g_signal_connect_swapped(indicator_, "connection-changed",
                                 G_CALLBACK(+[](LinuxTray* self) { self->report_shown(); }), this);
        // Seeds the last reported state, so report_shown only calls on_shown_changed on a real
        // change.
        shown_ = is_shown();
        return {};
    }

    // Handlers whose data is this object are disconnected and the key is cleared before the unref.
    // If dropping the indicator then calls drop_fallback, that call only hides and releases the
    // icon and cannot reach this object.
    ~LinuxTray() override {
        if (status_icon_) g_signal_handlers_disconnect_by_data(status_icon_, this);
        if (indicator_) {
            g_signal_handlers_disconnect_by_data(indicator_, this);
            g_object_set_data(G_OBJECT(indicator_), kTrayKey, nullptr);
            g_object_unref(indicator_);
        }
        drop_menu();
        if (pixbuf_) g_object_unref(pixbuf_);
    }

    // Separators take an index too, since items_ follows options_.menu one for one. An index out
    // of range is ignored.
    void set_item_enabled(std::size_t index, bool enabled) override {
        if (index < items_.size()) gtk_widget_set_sensitive(items_[index], enabled);
    }

    // The tooltip is stored so that a fallback icon made later (make_status_icon) starts with it.
    void set_tooltip(const std::optional<std::string>& tooltip) override {
        options_.tooltip = tooltip;
        const char* text = tooltip ? tooltip->c_str() : nullptr;
        if (indicator_) app_indicator_set_title(indicator_, text);
        // GtkStatusIcon is deprecated, yet it is GTK 3's only icon for an XEmbed tray.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (status_icon_) gtk_status_icon_set_tooltip_text(status_icon_, text);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    void set_title(const std::optional<std::string>& title) override {
        options_.title = title;
        if (indicator_) app_indicator_set_label(indicator_, title ? title->c_str() : "", nullptr);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (status_icon_) gtk_status_icon_set_title(status_icon_, title ? title->c_str() : "");
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // The new file is written before anything is replaced, so on failure the old pixbuf, file and
    // options stay in use and only the new pixbuf is released. The theme path is set again because
    // set_file_directory may have changed icon_dir_.
    Result<void> set_icon(std::vector<std::uint8_t> rgba, std::uint32_t width,
                          std::uint32_t height) override {
        TrayOptions changed;
        changed.icon_rgba = std::move(rgba);
        changed.icon_width = width;
        changed.icon_height = height;
        if (auto ok = check_tray_icon(changed); !ok) return ok;
        GdkPixbuf* pixbuf = make_pixbuf(changed.icon_rgba, width, height);
        auto stem = write_icon_file(icon_dir_, options_.id, pixbuf, changed.icon_rgba, width);
        if (!stem) {
            g_object_unref(pixbuf);
            return tl::unexpected(stem.error());
        }
        if (pixbuf_) g_object_unref(pixbuf_);
        pixbuf_ = pixbuf;
        options_.icon_rgba = std::move(changed.icon_rgba);
        options_.icon_width = width;
        options_.icon_height = height;
        if (indicator_) {
            app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
            app_indicator_set_icon_full(indicator_, stem->c_str(), nullptr);
        }
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (status_icon_) gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf_);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return {};
    }

    // The new menu is built and handed to the indicator before the old one is destroyed. Its
    // items' handlers are disconnected, so they can no longer call chose with indices of the old
    // entries.
    void set_menu(std::vector<TrayMenuItem> menu) override {
        // The indicator lets go of the old menu when it takes the new one.
        GtkMenu* old_menu = std::exchange(menu_, nullptr);
        auto old_items = std::exchange(items_, {});
        options_.menu = std::move(menu);
        build_menu();
        if (indicator_) app_indicator_set_menu(indicator_, menu_);
        for (GtkWidget* item : old_items) g_signal_handlers_disconnect_by_data(item, this);
        if (old_menu) {
            gtk_widget_destroy(GTK_WIDGET(old_menu));
            g_object_unref(old_menu);
        }
    }

    // PASSIVE hides the indicator. report_shown then tells the owner if is_shown() turned.
    void set_visible(bool visible) override {
        if (indicator_)
            app_indicator_set_status(
                indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (status_icon_) gtk_status_icon_set_visible(status_icon_, visible);
        G_GNUC_END_IGNORE_DEPRECATIONS
        report_shown();
    }

    // Only an ACTIVE indicator counts. While the fallback is in use, the state shown is whether an
    // XEmbed tray has docked the icon.
    bool is_shown() const override {
        if (!indicator_ || app_indicator_get_status(indicator_) != APP_INDICATOR_STATUS_ACTIVE)
            return false;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (status_icon_) return gtk_status_icon_is_embedded(status_icon_);
        G_GNUC_END_IGNORE_DEPRECATIONS
        // Without the fallback the icon is shown when a StatusNotifierItem host has it.
        gboolean connected = FALSE;
        g_object_get(indicator_, "connected", &connected, nullptr);
        return connected;
    }

    void set_menu_on_left_click(bool on) override { options_.menu_on_left_click = on; }

    // An empty directory restores the default. Otherwise the folder is created with mode 0700
    // where missing, and the next icon write (start or set_icon) uses it.
    Result<void> set_file_directory(const std::string& directory) override {
        if (directory.empty()) {
            icon_dir_ = default_icon_dir();
            return {};
        }
        if (g_mkdir_with_parents(directory.c_str(), 0700) != 0)
            return fail(errno_text("mkdir", directory, errno));
        icon_dir_ = directory;
        return {};
    }

    // The returned pointer is the reference the indicator owns; status_icon_ only borrows it. Both
    // button handlers return TRUE, so GTK handles the events no further.
    GtkStatusIcon* make_status_icon() {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf_);
        if (options_.tooltip)
            gtk_status_icon_set_tooltip_text(status_icon_, options_.tooltip->c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_connect(
            status_icon_, "button-press-event",
            G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer self) -> gboolean {
                static_cast<LinuxTray*>(self)->pressed(e);
                return TRUE;
            }),
            this);
        g_signal_connect(
            status_icon_, "button-release-event",
            G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer self) -> gboolean {
                static_cast<LinuxTray*>(self)->released(e);
                return TRUE;
            }),
            this);
        // An XEmbed tray docking the icon, or letting it go when the tray ends.
        g_signal_connect_swapped(status_icon_, "notify::embedded",
                                 G_CALLBACK(+[](LinuxTray* self) { self->report_shown(); }), this);
        return status_icon_;
    }

    // Only the icon currently in use is cleared; a stale one is ignored.
    void status_icon_dropped(GtkStatusIcon* icon) {
        if (icon == status_icon_) {
            g_signal_handlers_disconnect_by_data(status_icon_, this);
            status_icon_ = nullptr;
            report_shown();
        }
    }

    // Tells the owner when is_shown() has turned since it was last told.
    void report_shown() {
        // Example: shown_ is false and a host takes the item, so is_shown() is true and
        // on_shown_changed(true) is called once; a later signal with no change is silent.
        const bool shown = is_shown();
        if (shown == shown_) return;
        shown_ = shown;
        if (options_.on_shown_changed) options_.on_shown_changed(shown);
    }

  private:
    void build_menu() {
        menu_ = GTK_MENU(gtk_menu_new());
        // Sinks the menu's floating reference, so the tray holds one reference until drop_menu or
        // set_menu destroys and unrefs it.
        g_object_ref_sink(menu_);
        for (std::size_t i = 0; i < options_.menu.size(); ++i) {
            const auto& entry = options_.menu[i];
            if (entry.separator) {
                GtkWidget* line = gtk_separator_menu_item_new();
                gtk_menu_shell_append(GTK_MENU_SHELL(menu_), line);
                items_.push_back(line);
                continue;
            }
            GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(item, entry.enabled);
            // The index travels on the widget because every item's handler shares the same data
            // (this), which is also what the handlers are disconnected by.
            g_object_set_data(G_OBJECT(item), "atrium-index", GSIZE_TO_POINTER(i));
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                                 auto index = GPOINTER_TO_SIZE(
                                     g_object_get_data(G_OBJECT(item), "atrium-index"));
                                 static_cast<LinuxTray*>(self)->chose(index);
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
            items_.push_back(item);
        }
        // New menu items start hidden, so without this the menu would open empty.
        gtk_widget_show_all(GTK_WIDGET(menu_));
    }

    void drop_menu() {
        for (GtkWidget* item : items_) g_signal_handlers_disconnect_by_data(item, this);
        items_.clear();
        if (menu_) {
            gtk_widget_destroy(GTK_WIDGET(menu_));
            g_object_unref(menu_);
            menu_ = nullptr;
        }
    }

    // GDK numbers the buttons 1, 2 and 3 for left, middle and right; any other button raises
    // nothing.
    static std::optional<MouseButton> button_of(const GdkEventButton* e) {
        switch (e->button) {
            case 1:
                return MouseButton::Left;
            case 2:
                return MouseButton::Middle;
            case 3:
                return MouseButton::Right;
            default:
                return std::nullopt;
        }
    }

    void chose(std::size_t index) {
        if (options_.on_menu_item) options_.on_menu_item(index);
    }

    void raise(TrayIconEventKind kind, MouseButton button, MouseButtonState state,
               const GdkEventButton* e) {
        if (options_.on_icon_event)
            options_.on_icon_event(TrayIconEvent{kind, button, state, e->x_root, e->y_root});
    }

    // GTK sends a GDK_BUTTON_PRESS for each press and then a GDK_2BUTTON_PRESS, so a double click
    // gives two Click Down events followed by one DoubleClick Down. Triple presses are ignored.
    void pressed(GdkEventButton* e) {
        auto button = button_of(e);
        if (!button) return;
        if (e->type == GDK_2BUTTON_PRESS)
            raise(TrayIconEventKind::DoubleClick, *button, MouseButtonState::Down, e);
        else if (e->type == GDK_BUTTON_PRESS)
            raise(TrayIconEventKind::Click, *button, MouseButtonState::Down, e);
    }

    // The menu opens on release: always for the right button, and for the left one only while
    // menu_on_left_click is set.
    void released(GdkEventButton* e) {
        auto button = button_of(e);
        if (!button) return;
        raise(TrayIconEventKind::Click, *button, MouseButtonState::Up, e);
        bool opens_menu = *button == MouseButton::Right ||
                          (*button == MouseButton::Left && options_.menu_on_left_click);
        if (opens_menu && menu_) gtk_menu_popup_at_pointer(menu_, reinterpret_cast<GdkEvent*>(e));
    }

    TrayOptions options_;
    // Read by start, set_icon and set_file_directory; files are written here and the indicator's
    // theme path points here.
    std::string icon_dir_ = default_icon_dir();
    GdkPixbuf* pixbuf_ = nullptr;
    GtkMenu* menu_ = nullptr;
    std::vector<GtkWidget*> items_;
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* status_icon_ = nullptr;  // while the XEmbed fallback is in use
    bool shown_ = false;                    // is_shown() as last reported
};

// Gives null once the destructor has cleared the key.
LinuxTray* tray_of(AppIndicator* indicator) {
    return static_cast<LinuxTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
}

// The indicator owns the returned reference and hands it back to drop_fallback.
GtkStatusIcon* make_fallback(AppIndicator* indicator) {
    if (auto* tray = tray_of(indicator)) return tray->make_status_icon();
    return nullptr;
}

// A null icon is ignored. The tray, if still attached, forgets the icon first; the icon is then
// hidden and the reference that make_fallback returned is dropped.
void drop_fallback(AppIndicator* indicator, GtkStatusIcon* status_icon) {
    if (!status_icon) return;
    if (auto* tray = tray_of(indicator)) tray->status_icon_dropped(status_icon);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(status_icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(status_icon);
}

}  // namespace

// The options are checked before anything is made. If start fails, the unique_ptr destroys the
// partly started tray, and its destructor copes with a null indicator.
Result<std::unique_ptr<TrayIndicator>> make_tray_indicator(TrayOptions options) {
    if (auto ok = check_tray_icon(options); !ok) return tl::unexpected(ok.error());
    auto tray = std::make_unique<LinuxTray>(std::move(options));
    if (auto started = tray->start(); !started) return tl::unexpected(started.error());
    return std::unique_ptr<TrayIndicator>(std::move(tray));
}

}  // namespace platform
