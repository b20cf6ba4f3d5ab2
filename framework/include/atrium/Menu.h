// Menus that pages build and hold by resource id ("plugin:menu|..."): a tree of entries shown
// as a context menu or as the menu bar of a window or of every window. Choosing an item emits
// kMenuEvent with the item's id; a predefined item does its own action instead. Main thread:
// the model is changed only by commands and activations, which both run there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/Image.h"
#include "atrium/Resources.h"
#include "platform/WebView.h"

namespace atrium {

class AppHandle;
class Window;

enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

// Items whose action the framework knows.
enum class PredefinedItem {
    Separator,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    Fullscreen,
    CloseWindow,
    Quit
};

// "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined" and back.
[[nodiscard]] std::string_view menu_kind_name(MenuKind kind);
[[nodiscard]] std::optional<MenuKind> menu_kind_from_name(std::string_view name);
// "Separator", "Undo", ..., "CloseWindow", "Quit" and back.
[[nodiscard]] std::string_view predefined_name(PredefinedItem item);
[[nodiscard]] std::optional<PredefinedItem> predefined_from_name(std::string_view name);

// Parses "CmdOrCtrl+Shift+S": modifiers (Ctrl/Control/CmdOrCtrl/CommandOrControl, Shift,
// Alt/Option, Super/Cmd/Command/Meta; any case) joined by "+" and one key (a character, F1-F24,
// or Enter, Backspace, Delete, Tab, Escape, Space, Up, Down, Left, Right, Home, End, PageUp,
// PageDown, Insert, Plus, Minus). Fails with "invalid accelerator `<text>`".
[[nodiscard]] Result<platform::Accelerator> parse_accelerator(std::string_view text);

class MenuEntry final : public Resource {
  public:
    MenuEntry(MenuKind kind, std::string id);

    const MenuKind kind;
    const std::string id;  // the page's id of the item, reported when it is chosen
    ResourceId rid = 0;    // under which the page holds it
    std::string text;
    bool enabled = true;
    bool checked = false;  // Check
    std::optional<platform::Accelerator> accelerator;
    std::shared_ptr<Image> icon;  // Icon; kept, not shown by menus of this platform
    PredefinedItem predefined = PredefinedItem::Separator;  // Predefined
    std::vector<std::shared_ptr<MenuEntry>> children;       // Menu, Submenu

    [[nodiscard]] bool is_container() const {
        return kind == MenuKind::Menu || kind == MenuKind::Submenu;
    }
    // Whether `other` is this entry or lies anywhere below it.
    [[nodiscard]] bool contains(const MenuEntry& other) const;
    // A new predefined entry with its default text and accelerator.
    [[nodiscard]] static std::shared_ptr<MenuEntry> predefined_entry(PredefinedItem item,
                                                                     std::string id);
};

// Shows `menu` as a context menu of `window` at `at` (window coordinates) or at the pointer.
void popup_menu(AppHandle& app, const std::shared_ptr<Window>& window,
                std::shared_ptr<MenuEntry> menu, std::optional<platform::Point> at);
// Makes `menu` (null: none) the menu bar of `window`, or of every window when `window` is
// null, and answers the one it replaces.
std::shared_ptr<MenuEntry> set_menu_bar(AppHandle& app, const std::shared_ptr<Window>& window,
                                        std::shared_ptr<MenuEntry> menu);
// Shows again every menu bar, after its entries changed.
void refresh_menu_bars(AppHandle& app);

}  // namespace atrium
