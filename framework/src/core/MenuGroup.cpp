// "plugin:menu|<command>": menus that pages build from items held by resource id, show as
// context menus and set as menu bars. An item is named in arguments as {"rid", "kind"} and
// described in answers as {"rid", "kind", "id"}.
#include <fmt/format.h>

#include <atomic>

#include "atrium/CoreGroups.h"
#include "atrium/Menu.h"
#include "core/CommandGroup.h"

namespace atrium::core {
namespace {

// The answer form of an item; kind is written as its name, the same spelling lookup accepts.
Json describe(const std::shared_ptr<MenuEntry>& e) {
    return Json{{"rid", e->rid}, {"kind", std::string(menu_kind_name(e->kind))}, {"id", e->id}};
}

// A rid that is not a MenuEntry fails first. The caller's kind name must then equal the entry's
// own kind: an unknown name fails the same way as a mismatch, so a Check looked up as a MenuItem
// is refused.
Result<std::shared_ptr<MenuEntry>> lookup(AppHandle& app, std::uint64_t rid,
                                          std::string_view kind_name) {
    auto entry = rid <= UINT32_MAX
                     ? app.core()->resources.get<MenuEntry>(static_cast<ResourceId>(rid))
                     : nullptr;
    if (!entry) return platform::fail(fmt::format("resource id {} is not a menu item", rid));
    auto kind = menu_kind_from_name(kind_name);
    if (!kind || *kind != entry->kind)
        return platform::fail(fmt::format("resource id {} is a {}, not a {}", rid,
                                          menu_kind_name(entry->kind), kind_name));
    return entry;
}

// The entry the command acts on: "rid" and "kind".
Result<std::shared_ptr<MenuEntry>> target(AppHandle& app, const Args& args) {
    TRY(rid, args.u64("rid"));
    TRY(kind, args.text("kind"));
    return lookup(app, rid, kind);
}

// Accepts only entries for which is_container() holds; the error names the command that was
// refused.
Result<std::shared_ptr<MenuEntry>> container(AppHandle& app, const Args& args) {
    TRY(entry, target(app, args));
    if (!entry->is_container())
        return platform::fail(fmt::format("`{}` needs a menu or a submenu", args.command()));
    return entry;
}

// kinds lists every kind the command accepts; any other kind fails with the command's name.
Result<std::shared_ptr<MenuEntry>> of_kind(AppHandle& app, const Args& args,
                                           const std::vector<MenuKind>& kinds) {
    TRY(entry, target(app, args));
    if (std::find(kinds.begin(), kinds.end(), entry->kind) == kinds.end())
        return platform::fail(fmt::format("`{}` does not apply to a {}", args.command(),
                                          menu_kind_name(entry->kind)));
    return entry;
}

// An item named as {"rid", "kind"} that may go into `parent`: not a top-level menu and not a
// menu that holds `parent`.
Result<std::shared_ptr<MenuEntry>> item_ref(AppHandle& app, const Args& args, std::string_view key,
                                            const Json& item, const MenuEntry* parent) {
    // A negative rid is refused here, before get<std::uint64_t> is called on it below.
    if (!item.is_object() || !item.contains("rid") || !item.contains("kind") ||
        !item["kind"].is_string() || !item["rid"].is_number_integer() ||
        item["rid"].get<std::int64_t>() < 0)
        return tl::unexpected(args.error(key, "expected a menu item"));
    TRY(entry, lookup(app, item["rid"].get<std::uint64_t>(), item["kind"].get<std::string>()));
    // Only non-Menu kinds may be nested, so a top-level Menu can never become a child.
    if (entry->kind == MenuKind::Menu)
        return platform::fail("a menu cannot be an item of another menu");
    // Refuses an entry that already holds parent, since adding it would make a loop in the tree.
    // When parent is null, this check is skipped.
    if (parent && entry->contains(*parent))
        return platform::fail("a submenu cannot contain itself");
    return entry;
}

// A list of items under `key` (none when absent) for `parent`.
Result<std::vector<std::shared_ptr<MenuEntry>>> items_arg(AppHandle& app, const Args& args,
                                                          std::string_view key,
                                                          const MenuEntry* parent) {
    std::vector<std::shared_ptr<MenuEntry>> items;
    // An absent key yields an empty list, which make relies on for options without items; place
    // checks that the key is present before calling this.
    const Json* list = args.find(key);
    if (!list) return items;
    if (!list->is_array()) return tl::unexpected(args.error(key, "expected a list of menu items"));
    // Stops at the first bad item, before the caller changes any menu, so a failing list inserts
    // nothing.
    for (const auto& item : *list) {
        TRY(entry, item_ref(app, args, key, item, parent));
        items.push_back(std::move(entry));
    }
    return items;
}

// The window argument defaults to the label of the window that made the call.
Result<std::shared_ptr<Window>> window_arg(AppHandle& app, const Invoke& call, const Args& args) {
    return core::window_arg(app, args, "window", call.window_label, "window not found");
}

class MenuGroup final : public CommandGroup {
  public:
    MenuGroup() : CommandGroup("menu") {
        add("new", [this](AppHandle& app, Invoke&, const Args& args) { return make(app, args); });
        // Registers each leaf, then each submenu, then the menu, so every entry gets a rid of its
        // own. Only the menu's rid and id are answered.
        add("create_default", [this](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            auto menu = default_menu();
            for (const auto& submenu : menu->children) {
                for (const auto& item : submenu->children) keep(app, item);
                keep(app, submenu);
            }
            return keep(app, menu);
        });

        add("append",
            [](AppHandle& app, Invoke&, const Args& args) { return place(app, args, Place::End); });
        add("prepend", [](AppHandle& app, Invoke&, const Args& args) {
            return place(app, args, Place::Start);
        });
        add("insert",
            [](AppHandle& app, Invoke&, const Args& args) { return place(app, args, Place::At); });
        // Matching is by shared_ptr identity, so the item must be that exact entry. Only its first
        // occurrence is removed. A null parent skips the cycle check, but a Menu kind is still
        // refused.
        add("remove", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(menu, container(app, args));
            const Json* item = args.find("item");
            if (!item) return tl::unexpected(args.error("item", "missing required key"));
            TRY(entry, item_ref(app, args, "item", *item, nullptr));
            auto& children = menu->children;
            auto it = std::find(children.begin(), children.end(), entry);
            if (it == children.end()) return platform::fail("the item is not in this menu");
            children.erase(it);
            // Called after each change to the tree, so menu bars already shown pick the change up.
            refresh_menu_bars(app);
            return Json();
        });
        add("remove_at", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(menu, container(app, args));
            TRY(position, args.u64("position"));
            // A position past the end is not an error; the answer is null and nothing changes.
            if (position >= menu->children.size()) return Json();
            auto removed = menu->children[position];
            menu->children.erase(menu->children.begin() + static_cast<std::ptrdiff_t>(position));
            refresh_menu_bars(app);
            // removed still holds the entry after the erase, so it can be described.
            return describe(removed);
        });
        add("items", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(menu, container(app, args));
            Json list = Json::array();
            for (const auto& child : menu->children) list.push_back(describe(child));
            return list;
        });
        add("get", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(menu, container(app, args));
            TRY(id, args.text("id"));
            // Searches direct children only and returns the first match by id, or null when none
            // matches.
            for (const auto& child : menu->children)
                if (child->id == id) return describe(child);
            return Json();
        });

        add("popup", [](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
            TRY(menu, container(app, args));
            TRY(window, window_arg(app, call, args));
            std::optional<platform::Point> at;
            // "at" is optional; when it is given, both x and y are required numbers.
            if (args.find("at")) {
                Args point = args.object("at");
                TRY(x, point.number("x"));
                TRY(y, point.number("y"));
                at = platform::Point{x, y};
            }
            popup_menu(app, window, menu, at);
            return Json();
        });
        add("set_as_app_menu", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(menu, of_kind(app, args, {MenuKind::Menu}));
            // A null window sets the application-wide bar. The answer describes the bar it
            // replaced, or is null when there was none.
            auto previous = set_menu_bar(app, nullptr, menu);
            return previous ? describe(previous) : Json();
        });
        add("set_as_window_menu",
            [](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
                TRY(menu, of_kind(app, args, {MenuKind::Menu}));
                TRY(window, window_arg(app, call, args));
                auto previous = set_menu_bar(app, window, menu);
                return previous ? describe(previous) : Json();
            });
        // The application's Window and Help menus of a system with one global menu bar; this
        // platform has none, so there is nothing to do.
        for (const char* global_bar_only :
             {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
            // The target is still validated as a Submenu, so a wrong rid or kind fails here as it
            // does elsewhere.
            add(global_bar_only, [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
                TRY(menu, of_kind(app, args, {MenuKind::Submenu}));
                return Json();
            });
        }

        add("text", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(entry, of_kind(app, args, kWithText));
            return entry->text;
        });
        add("set_text", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(entry, of_kind(app, args, kWithText));
            TRY(text, args.text("text"));
            entry->text = std::move(text);
            refresh_menu_bars(app);
            return Json();
        });
        add("is_enabled", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(entry, of_kind(app, args, kActivatable));
            return entry->enabled;
        });
        add("set_enabled", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(entry, of_kind(app, args, kActivatable));
            TRY(enabled, args.boolean("enabled"));
            entry->enabled = enabled;
            refresh_menu_bars(app);
            return Json();
        });
        // An absent, null or empty accelerator clears the shortcut. A parse failure returns before
        // the assignment, so the old accelerator is kept.
        add("set_accelerator", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(entry, of_kind(app, args, {MenuKind::MenuItem, MenuKind::Check, MenuKind::Icon}));
            TRY(text, args.optional_text("accelerator"));
            std::optional<platform::Accelerator> accelerator;
            if (text && !text->empty()) {
                TRY(parsed, parse_accelerator(*text));
                accelerator = parsed;
            }
            entry->accelerator = accelerator;
            refresh_menu_bars(app);
            return Json();
        });
        add("is_checked", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(entry, of_kind(app, args, {MenuKind::Check}));
            return entry->checked;
        });
        add("set_checked", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(entry, of_kind(app, args, {MenuKind::Check}));
            TRY(checked, args.boolean("checked"));
            entry->checked = checked;
            refresh_menu_bars(app);
            return Json();
        });
        add("set_icon", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            // An absent "icon" yields an empty pointer, which removes the entry's icon.
            TRY(entry, of_kind(app, args, {MenuKind::Icon}));
            TRY(icon, icon_arg(app, args));
            entry->icon = std::move(icon);
            return Json();
        });
    }

  private:
    // Predefined items are here but not in kActivatable, so their text can be read and set while
    // their enabled state cannot.
    inline static const std::vector<MenuKind> kWithText = {MenuKind::Submenu, MenuKind::MenuItem,
                                                           MenuKind::Check, MenuKind::Icon,
                                                           MenuKind::Predefined};
    inline static const std::vector<MenuKind> kActivatable = {MenuKind::Submenu, MenuKind::MenuItem,
                                                              MenuKind::Check, MenuKind::Icon};
    enum class Place { Start, End, At };

    // An absent key answers an empty pointer, meaning no icon. Ids above UINT32_MAX fail as "not
    // an image".
    static Result<std::shared_ptr<Image>> icon_arg(AppHandle& app, const Args& args) {
        TRY(rid, args.optional_u64("icon"));
        if (!rid) return std::shared_ptr<Image>();
        auto image = *rid <= UINT32_MAX
                         ? app.core()->resources.get<Image>(static_cast<ResourceId>(*rid))
                         : nullptr;
        if (!image) return platform::fail(fmt::format("resource id {} is not an image", *rid));
        return image;
    }

    // Every item is validated before children is changed, so a failing list leaves the menu
    // untouched. Items keep their order: prepending [a, b] to [x] gives [a, b, x].
    static Result<Json> place(AppHandle& app, const Args& args, Place where) {
        TRY(menu, container(app, args));
        if (!args.find("items")) return tl::unexpected(args.error("items", "missing required key"));
        TRY(items, items_arg(app, args, "items", menu.get()));
        auto& children = menu->children;
        std::size_t at = where == Place::Start ? 0 : children.size();
        if (where == Place::At) {
            TRY(position, args.u64("position"));
            // With 3 children, position 3 appends and position 4 fails; position 0 acts like
            // prepend.
            if (position > children.size())
                return platform::fail(
                    fmt::format("position {} is past the end of the menu ({} items)", position,
                                children.size()));
            at = position;
        }
        children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items.begin(),
                        items.end());
        refresh_menu_bars(app);
        return Json();
    }

    // The counter is incremented before use, so the first id is "atrium-menu-1".
    std::string next_id() { return "atrium-menu-" + std::to_string(++ids_); }

    // Writes the rid back into the entry, so describe and later lookups report it.
    static Json keep(AppHandle& app, const std::shared_ptr<MenuEntry>& entry) {
        entry->rid = app.core()->resources.add(entry);
        return Json{{"rid", entry->rid}, {"id", entry->id}};
    }

    // "options" may be absent, but if present it must be an object. Entries are registered only
    // after every option has been read, so a failing option leaves nothing behind.
    Result<Json> make(AppHandle& app, const Args& args) {
        TRY(kind_name, args.text("kind"));
        auto kind = menu_kind_from_name(kind_name);
        if (!kind)
            return tl::unexpected(args.error("kind", "unknown menu item kind `" + kind_name + "`"));
        if (const Json* o = args.find("options"); o && !o->is_object())
            return tl::unexpected(args.error("options", "expected an object"));
        Args options = args.object("options");
        TRY(id, options.optional_text("id"));
        TRY(text, options.optional_text("text"));

        std::shared_ptr<MenuEntry> entry;
        if (*kind == MenuKind::Predefined) {
            TRY(item_name, options.text("item"));
            auto item = predefined_from_name(item_name);
            if (!item)
                return tl::unexpected(
                    options.error("item", "unknown predefined item `" + item_name + "`"));
            // value_or evaluates next_id() even when an id is supplied, so the counter advances on
            // every call to make.
            entry = MenuEntry::predefined_entry(*item, id.value_or(next_id()));
        } else {
            entry = std::make_shared<MenuEntry>(*kind, id.value_or(next_id()));
        }
        if (text) entry->text = std::move(*text);
        if (options.find("enabled")) {
            TRY(enabled, options.boolean("enabled"));
            entry->enabled = enabled;
        }
        if (options.find("checked")) {
            TRY(checked, options.boolean("checked"));
            // For any kind other than Check, checked is stored as false: {"checked": true} on a
            // MenuItem gives false.
            entry->checked = *kind == MenuKind::Check && checked;
        }
        if (options.find("accelerator")) {
            TRY(accelerator_text, options.text("accelerator"));
            // An empty accelerator string is accepted and leaves the entry without a shortcut.
            if (!accelerator_text.empty()) {
                TRY(accelerator, parse_accelerator(accelerator_text));
                entry->accelerator = accelerator;
            }
        }
        if (*kind == MenuKind::Icon) {
            TRY(icon, icon_arg(app, options));
            entry->icon = std::move(icon);
        }
        if (entry->is_container()) {
            // The new entry cannot yet hold anything, so no parent is passed for the cycle check.
            TRY(items, items_arg(app, options, "items", nullptr));
            entry->children = std::move(items);
        }
        return keep(app, entry);
    }

    // Builds four submenus of predefined entries. Separators are entries too, and CloseWindow
    // appears twice as two distinct entries, each with its own generated id.
    std::shared_ptr<MenuEntry> default_menu() {
        auto submenu = [this](const char* text, std::initializer_list<PredefinedItem> items) {
            auto s = std::make_shared<MenuEntry>(MenuKind::Submenu, next_id());
            s->text = text;
            for (auto item : items)
                s->children.push_back(MenuEntry::predefined_entry(item, next_id()));
            return s;
        };
        using P = PredefinedItem;
        auto menu = std::make_shared<MenuEntry>(MenuKind::Menu, next_id());
        menu->children = {
            submenu("File", {P::CloseWindow, P::Quit}),
            submenu("Edit",
                    {P::Undo, P::Redo, P::Separator, P::Cut, P::Copy, P::Paste, P::SelectAll}),
            submenu("View", {P::Fullscreen}),
            submenu("Window", {P::Minimize, P::Maximize, P::Separator, P::CloseWindow}),
        };
        return menu;
    }

    // Shared by make and default_menu; it is atomic, so concurrent increments never hand out the
    // same number.
    std::atomic<std::uint64_t> ids_{0};
};

}  // namespace

std::unique_ptr<Plugin> menu_group() {
    return std::make_unique<MenuGroup>();
}

}  // namespace atrium::core
