// Tray icons and their menus. A menu item is a shared handle: every holder of it and every
// menu it is in see the same item, so enabling it through any handle changes the item shown.
// A built tray icon is kept by the application, under its id, until the application ends.
//
// Threads: items and menus may be made on any thread. Changes and builds run on the main
// thread: at once there, posted and waited for from elsewhere. The event handlers are
// called on the main thread, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atrium/App.h"
#include "platform/Tray.h"

namespace atrium {

using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;

class TrayIcon;

// A plain text item of a menu.
class MenuItem {
  public:
    // Any thread.
    [[nodiscard]] static std::shared_ptr<MenuItem> create(const AppHandle& app, std::string id,
                                                          std::string text, bool enabled);
    // A line between items, never chosen. Any thread.
    [[nodiscard]] static std::shared_ptr<MenuItem> separator(const AppHandle& app);

    [[nodiscard]] const std::string& id() const { return id_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] bool is_separator() const { return separator_; }
    [[nodiscard]] bool is_enabled() const { return enabled_.load(); }  // any thread
    // Enables or disables the item in every tray menu that shows it. Any thread (runs on
    // the main thread; blocks until done when called elsewhere). Fails once the
    // application has ended.
    Result<void> set_enabled(bool enabled);

    MenuItem(std::weak_ptr<AppCore> core, std::string id, std::string text, bool enabled,
             bool separator = false);

  private:
    friend class TrayIconBuilder;
    friend class TrayIcon;
    struct Placement {
        std::weak_ptr<TrayIcon> tray;
        std::size_t index;
    };

    const std::weak_ptr<AppCore> core_;
    const std::string id_;
    const std::string text_;
    const bool separator_;
    std::atomic<bool> enabled_;          // written on the main thread
    std::vector<Placement> placements_;  // main thread only
};

// The items of a menu, in order.
class Menu {
  public:
    explicit Menu(std::vector<std::shared_ptr<MenuItem>> items) : items_(std::move(items)) {}
    [[nodiscard]] const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

  private:
    std::vector<std::shared_ptr<MenuItem>> items_;
};

struct MenuEvent {
    std::string id;  // the chosen item's id
};

using MenuEventHandler = std::function<void(AppHandle& app, const MenuEvent& event)>;
using TrayIconEventHandler = std::function<void(TrayIcon& tray, const TrayIconEvent& event)>;
// Told whether the desktop shows the icon, each time that turns: a tray host took it, or the
// tray that held it went.
using TrayShownHandler = std::function<void(TrayIcon& tray, bool shown)>;

class TrayIcon : public std::enable_shared_from_this<TrayIcon> {
  public:
    ~TrayIcon();

    [[nodiscard]] const std::string& id() const { return id_; }
    // The application the icon belongs to. Any thread.
    [[nodiscard]] AppHandle app_handle() const;
    // Sets or removes the tooltip. Any thread (runs on the main thread; blocks elsewhere).
    Result<void> set_tooltip(std::optional<std::string> tooltip);

    // The changes below run on the main thread like set_tooltip, and fail once the icon is
    // removed or the application has ended.
    // Sets or removes the text shown beside the icon.
    Result<void> set_title(std::optional<std::string> title);
    // Replaces the image; a bad image changes nothing.
    Result<void> set_icon(RgbaImage image);
    // Replaces the menu (null: none).
    Result<void> set_menu(std::shared_ptr<Menu> menu);
    // Replaces the handler of menu choices (empty: none).
    Result<void> set_menu_event_handler(MenuEventHandler handler);
    // Replaces the handler told when the desktop starts or stops showing the icon, as when
    // the tray that holds it ends (empty: none).
    Result<void> set_shown_handler(TrayShownHandler handler);
    Result<void> set_visible(bool visible);
    Result<void> set_show_menu_on_left_click(bool on);
    // Where the platform writes the icon's files from the next change on.
    Result<void> set_file_directory(std::string directory);

    // The platform icon; main thread only.
    [[nodiscard]] platform::TrayIndicator* native_for_main_thread() { return native_.get(); }

  private:
    friend class TrayIconBuilder;
    friend class MenuItem;
    friend class AppCore;
    TrayIcon(std::string id, std::shared_ptr<AppCore> core);
    // Runs fn with the icon on the main thread.
    Result<void> change(std::function<Result<void>(TrayIcon& self)> fn);
    void place_menu();
    void unplace_menu();
    void menu_item_chosen(std::size_t index);
    void icon_event(const TrayIconEvent& event);
    void shown_changed(bool shown);

    const std::string id_;
    std::weak_ptr<AppCore> core_;
    std::shared_ptr<Menu> menu_;
    MenuEventHandler on_menu_event_;
    TrayIconEventHandler on_icon_event_;
    TrayShownHandler on_shown_;
    std::unique_ptr<platform::TrayIndicator> native_;  // main thread only
};

class TrayIconBuilder {
  public:
    explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}

    TrayIconBuilder& menu(std::shared_ptr<Menu> menu);
    TrayIconBuilder& icon(RgbaImage image);
    TrayIconBuilder& tooltip(std::string text);
    // Whether a release of the left button opens the menu (on by default); the right button
    // always opens it.
    TrayIconBuilder& show_menu_on_left_click(bool on);
    TrayIconBuilder& on_menu_event(MenuEventHandler handler);
    TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler handler);

    // Puts up the icon and keeps it in the application. Fails without an icon, when the id
    // is taken, or when the platform refuses. Any thread (runs on the main thread).
    [[nodiscard]] Result<std::shared_ptr<TrayIcon>> build(const AppHandle& app);

  private:
    std::string id_;
    std::shared_ptr<Menu> menu_;
    std::optional<RgbaImage> icon_;
    std::optional<std::string> tooltip_;
    bool menu_on_left_click_ = true;
    MenuEventHandler on_menu_event_;
    TrayIconEventHandler on_icon_event_;
};

}  // namespace atrium
