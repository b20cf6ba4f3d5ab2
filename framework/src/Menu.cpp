/*
 * Keeps menu trees of MenuEntry and shows them as native menu bars and popups. Each show copies
 * the tree into platform::MenuNode values keyed by entry address, and records key-to-entry weak
 * pointers in a map. That map lives inside the activation callback, so a chosen key resolves back
 * to the live entry. The callback then runs a predefined action, toggles a check, or emits
 * kMenuEvent with the entry's id. Bars are stored per window label in core.window_menus, with
 * core.app_menu as the fallback. set_menu_bar swaps a stored bar and then refresh_menu_bars
 * reshows every window's bar. Name tables and accelerator parsing round this out.
 */
#include "atrium/Menu.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>

#include "atrium/App.h"
#include "atrium/AppCore.h"
#include "atrium/CoreGroups.h"

namespace atrium {
namespace {

// Serves lookups in both directions, through menu_kind_name and menu_kind_from_name.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKindNames = {{
    {MenuKind::Menu, "Menu"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
    {MenuKind::Predefined, "Predefined"},
}};

struct PredefinedFacts {
    PredefinedItem item;
    std::string_view name;
    std::string_view text;
    std::string_view accelerator;
};

// name is both the parse spelling and the editing command sent to the window. text is the default
// label, and accelerator is parsed by predefined_entry, with empty meaning none.
constexpr std::array<PredefinedFacts, 12> kPredefined = {{
    {PredefinedItem::Separator, "Separator", "", ""},
    {PredefinedItem::Undo, "Undo", "Undo", "Ctrl+Z"},
    {PredefinedItem::Redo, "Redo", "Redo", "Ctrl+Shift+Z"},
    {PredefinedItem::Cut, "Cut", "Cut", "Ctrl+X"},
    {PredefinedItem::Copy, "Copy", "Copy", "Ctrl+C"},
    {PredefinedItem::Paste, "Paste", "Paste", "Ctrl+V"},
    {PredefinedItem::SelectAll, "SelectAll", "Select All", "Ctrl+A"},
    {PredefinedItem::Minimize, "Minimize", "Minimize", ""},
    {PredefinedItem::Maximize, "Maximize", "Maximize", ""},
    {PredefinedItem::Fullscreen, "Fullscreen", "Fullscreen", "F11"},
    {PredefinedItem::CloseWindow, "CloseWindow", "Close Window", "Ctrl+W"},
    {PredefinedItem::Quit, "Quit", "Quit", "Ctrl+Q"},
}};

// Expects a row for the given item, since the search result is dereferenced directly.
const PredefinedFacts& facts(PredefinedItem item) {
    return *std::find_if(kPredefined.begin(), kPredefined.end(),
                         [&](const auto& f) { return f.item == item; });
}

// Lower-cases byte by byte, so only ASCII letters change.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Each entry's key in the snapshots that the platform shows: unique for the process.
std::string entry_key(const MenuEntry& entry) {
    // The key is the entry's address in decimal, so it stays the same across snapshots for as long
    // as the entry lives.
    return std::to_string(reinterpret_cast<std::uintptr_t>(&entry));
}

using EntriesByKey = std::map<std::string, std::weak_ptr<MenuEntry>>;

// Recurses through Menu and Submenu children and registers every visited entry, submenus included,
// under its key. The Separator predefined item becomes a Separator node, and every other
// predefined item becomes an Item.
platform::MenuNode snapshot(const std::shared_ptr<MenuEntry>& entry, EntriesByKey& keys) {
    platform::MenuNode node;
    node.id = entry_key(*entry);
    // The map holds entries weakly, so a shown menu does not keep entries alive after they are
    // removed from the tree.
    keys[node.id] = entry;
    node.text = entry->text;
    node.enabled = entry->enabled;
    node.checked = entry->checked;
    node.accelerator = entry->accelerator;
    switch (entry->kind) {
        case MenuKind::Menu:
        case MenuKind::Submenu:
            node.kind = platform::MenuNode::Kind::Submenu;
            for (const auto& child : entry->children)
                node.children.push_back(snapshot(child, keys));
            break;
        case MenuKind::Check:
            node.kind = platform::MenuNode::Kind::Check;
            break;
        case MenuKind::Predefined:
            node.kind = entry->predefined == PredefinedItem::Separator
                            ? platform::MenuNode::Kind::Separator
                            : platform::MenuNode::Kind::Item;
            break;
        case MenuKind::MenuItem:
        case MenuKind::Icon:
            node.kind = platform::MenuNode::Kind::Item;
            break;
    }
    return node;
}

// Quit exits the application even when the window is gone. Every other action needs a live window,
// and its result is ignored.
void run_predefined(AppHandle& app, const std::shared_ptr<Window>& window, PredefinedItem item) {
    if (item == PredefinedItem::Quit) return app.exit(0);
    if (!window) return;
    switch (item) {
        case PredefinedItem::Undo:
        case PredefinedItem::Redo:
        case PredefinedItem::Cut:
        case PredefinedItem::Copy:
        case PredefinedItem::Paste:
        case PredefinedItem::SelectAll:
            (void)window->execute_editing_command(std::string(facts(item).name));
            break;
        case PredefinedItem::Minimize:
            (void)window->minimize();
            break;
        case PredefinedItem::Maximize:
            (void)window->toggle_maximize();
            break;
        case PredefinedItem::Fullscreen:
            // Fullscreen flips the current state and does nothing when the state cannot be read.
            if (auto state = window->state()) (void)window->set_fullscreen(!state->fullscreen);
            break;
        case PredefinedItem::CloseWindow:
            (void)window->close();
            break;
        case PredefinedItem::Separator:
        case PredefinedItem::Quit:
            break;
    }
}

// What choosing an item of a menu shown in `window` does. Runs inside the platform's
// activation callback, so menu bars are rebuilt afterwards, from the loop. The platform window
// keeps the callback, so it holds the application only weakly.
platform::MenuActivation activation(AppHandle& handle, std::weak_ptr<Window> window,
                                    EntriesByKey keys) {
    std::weak_ptr<AppCore> weak_core = handle.core();
    // Does nothing for an unknown key, a destroyed entry or a disabled entry. Predefined entries
    // and submenus return without emitting. Check, MenuItem and Icon entries all emit kMenuEvent
    // with the entry's id.
    return [weak_core, window, keys = std::move(keys)](const std::string& key) {
        auto core = weak_core.lock();
        if (!core) return;
        AppHandle app(core);
        auto found = keys.find(key);
        auto entry = found == keys.end() ? nullptr : found->second.lock();
        if (!entry || !entry->enabled) return;
        switch (entry->kind) {
            case MenuKind::Predefined:
                run_predefined(app, window.lock(), entry->predefined);
                return;
            case MenuKind::Check:
                entry->checked = !entry->checked;
                // The posted task captures the core weakly, so a queued refresh does not keep the
                // application alive.
                core->loop->post([weak_core] {
                    if (auto core = weak_core.lock()) {
                        AppHandle handle(core);
                        refresh_menu_bars(handle);
                    }
                });
                break;
            case MenuKind::MenuItem:
            case MenuKind::Icon:
                break;
            case MenuKind::Menu:
            case MenuKind::Submenu:
                return;
        }
        (void)app.emit(std::string(kMenuEvent), entry->id);
    };
}

// The top-level entry itself is not shown: its children become the bar, and a null menu sets an
// empty bar. Windows without a native handle for the main thread are skipped.
void show_bar(AppHandle& app, const std::shared_ptr<Window>& window,
              const std::shared_ptr<MenuEntry>& menu) {
    auto* native = window->native_for_main_thread();
    if (!native) return;
    EntriesByKey keys;
    std::vector<platform::MenuNode> nodes;
    if (menu)
        for (const auto& child : menu->children) nodes.push_back(snapshot(child, keys));
    native->set_menu_bar(nodes, activation(app, window, std::move(keys)));
}

// A window without its own bar gets the application-wide one, which may be null.
std::shared_ptr<MenuEntry> bar_of(AppCore& core, const std::string& label) {
    auto it = core.window_menus.find(label);
    return it != core.window_menus.end() ? it->second : core.app_menu;
}

}  // namespace

// Expects the kind to be in kKindNames, since the search result is dereferenced.
std::string_view menu_kind_name(MenuKind kind) {
    return std::find_if(kKindNames.begin(), kKindNames.end(),
                        [&](const auto& k) { return k.first == kind; })
        ->second;
}

std::optional<MenuKind> menu_kind_from_name(std::string_view name) {
    for (const auto& [kind, text] : kKindNames)
        if (text == name) return kind;
    return std::nullopt;
}

std::string_view predefined_name(PredefinedItem item) {
    return facts(item).name;
}

std::optional<PredefinedItem> predefined_from_name(std::string_view name) {
    for (const auto& f : kPredefined)
        if (f.name == name) return f.item;
    return std::nullopt;
}

// Splits on "+", treats every part but the last as a case-insensitive modifier, and treats the
// last part as the key. Example: "Ctrl+Shift+Z" sets control and shift with key "Z". "Ctrl++"
// splits into "Ctrl", "", "", and the empty modifier makes it invalid, so "Plus" names that key.
Result<platform::Accelerator> parse_accelerator(std::string_view text) {
    auto invalid = [&] {
        return platform::fail("invalid accelerator `" + std::string(text) + "`");
    };
    platform::Accelerator a;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        parts.push_back(text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Repeated modifiers are accepted and simply set the same flag again.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto m = lower(parts[i]);
        if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol")
            a.control = true;
        else if (m == "shift")
            a.shift = true;
        else if (m == "alt" || m == "option")
            a.alt = true;
        else if (m == "super" || m == "cmd" || m == "command" || m == "meta")
            a.super = true;
        else
            return invalid();
    }
    auto key = parts.back();
    // Rejects an empty text and a trailing "+", as in "Ctrl+".
    if (key.empty()) return invalid();
    static const std::map<std::string, std::string> named = {
        {"enter", "Enter"},      {"return", "Enter"},      {"backspace", "Backspace"},
        {"delete", "Delete"},    {"tab", "Tab"},           {"escape", "Escape"},
        {"esc", "Escape"},       {"space", "Space"},       {"up", "Up"},
        {"down", "Down"},        {"left", "Left"},         {"right", "Right"},
        {"arrowup", "Up"},       {"arrowdown", "Down"},    {"arrowleft", "Left"},
        {"arrowright", "Right"}, {"home", "Home"},         {"end", "End"},
        {"pageup", "PageUp"},    {"pagedown", "PageDown"}, {"insert", "Insert"},
        {"plus", "Plus"},        {"minus", "Minus"},
    };
    // A single printable ASCII character is upper-cased, so "a" becomes "A" and a lone "f" becomes
    // key "F".
    if (key.size() == 1 && std::isgraph(static_cast<unsigned char>(key[0]))) {
        a.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
    } else if (auto it = named.find(lower(key)); it != named.end()) {
        a.key = it->second;
    } else if ((key[0] == 'F' || key[0] == 'f') && key.size() <= 3 &&
               std::all_of(key.begin() + 1, key.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
               key.size() > 1) {
        int n = std::stoi(std::string(key.substr(1)));
        if (n < 1 || n > 24) return invalid();
        a.key = "F" + std::to_string(n);
    } else {
        return invalid();
    }
    return a;
}

MenuEntry::MenuEntry(MenuKind kind_, std::string id_) : kind(kind_), id(std::move(id_)) {}

// Depth-first search: true when other is this entry or anywhere below it.
bool MenuEntry::contains(const MenuEntry& other) const {
    if (this == &other) return true;
    return std::any_of(children.begin(), children.end(),
                       [&](const auto& c) { return c->contains(other); });
}

// Label and accelerator come from the kPredefined row. Every accelerator in that table is in the
// syntax parse_accelerator accepts, so its result is dereferenced directly.
std::shared_ptr<MenuEntry> MenuEntry::predefined_entry(PredefinedItem item, std::string id) {
    auto entry = std::make_shared<MenuEntry>(MenuKind::Predefined, std::move(id));
    entry->predefined = item;
    entry->text = std::string(facts(item).text);
    if (!facts(item).accelerator.empty())
        entry->accelerator = *parse_accelerator(facts(item).accelerator);
    return entry;
}

// Works like show_bar but shows a popup at the optional point. Unlike show_bar, menu must be
// non-null because its children are read directly.
void popup_menu(AppHandle& app, const std::shared_ptr<Window>& window,
                std::shared_ptr<MenuEntry> menu, std::optional<platform::Point> at) {
    auto* native = window->native_for_main_thread();
    if (!native) return;
    EntriesByKey keys;
    std::vector<platform::MenuNode> nodes;
    for (const auto& child : menu->children) nodes.push_back(snapshot(child, keys));
    native->popup_menu(nodes, at, activation(app, window, std::move(keys)));
}

// A null window sets the application-wide bar. Returns the bar that was replaced, and refreshes
// every window, since an application bar change reaches all windows without their own bar.
std::shared_ptr<MenuEntry> set_menu_bar(AppHandle& app, const std::shared_ptr<Window>& window,
                                        std::shared_ptr<MenuEntry> menu) {
    auto& core = *app.core();
    std::shared_ptr<MenuEntry> previous;
    if (window) {
        auto& slot = core.window_menus[window->label()];
        previous = std::exchange(slot, std::move(menu));
        // Setting a window's bar to null removes its entry, so bar_of falls back to the
        // application bar.
        if (!slot) core.window_menus.erase(window->label());
    } else {
        previous = std::exchange(core.app_menu, std::move(menu));
    }
    refresh_menu_bars(app);
    return previous;
}

void refresh_menu_bars(AppHandle& app) {
    auto& core = *app.core();
    // Rebuilds each window's native bar from the current trees, giving each one a fresh key map.
    for (const auto& window : core.windows()) show_bar(app, window, bar_of(core, window->label()));
}

}  // namespace atrium
