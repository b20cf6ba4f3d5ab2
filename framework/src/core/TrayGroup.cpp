// "plugin:tray|<command>": tray icons that pages put up and change, held by resource id. The
// icon is an image resource, the menu a menu resource whose items show as plain entries;
// choosing one emits kMenuEvent with the item's id, as in any other menu.
#include <fmt/format.h>

#include <charconv>
#include <map>

#include "atrium/CoreGroups.h"
#include "atrium/Image.h"
#include "atrium/Menu.h"
#include "atrium/Tray.h"
#include "core/CommandGroup.h"

namespace atrium::core {
namespace {

// What a page holds: the icon only as long as the application keeps it.
struct TrayResource final : Resource {
    // The page's resource holds only a weak reference, so it never keeps an icon alive after the
    // application has dropped it. tray_arg reports that case as "removed".
    explicit TrayResource(std::weak_ptr<TrayIcon> t) : tray(std::move(t)) {}
    std::weak_ptr<TrayIcon> tray;
};

// Values outside the listed kinds fall back to "Click".
const char* kind_text(TrayIconEventKind kind) {
    switch (kind) {
        case TrayIconEventKind::Click:
            return "Click";
        case TrayIconEventKind::DoubleClick:
            return "DoubleClick";
        case TrayIconEventKind::Enter:
            return "Enter";
        case TrayIconEventKind::Move:
            return "Move";
        case TrayIconEventKind::Leave:
            return "Leave";
    }
    return "Click";
}

// Values outside the listed buttons fall back to "Left".
const char* button_text(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return "Left";
        case MouseButton::Right:
            return "Right";
        case MouseButton::Middle:
            return "Middle";
    }
    return "Left";
}

// {"type", "id", "position": {x, y}} and, for clicks, "button" and "buttonState".
Json event_json(const std::string& id, const TrayIconEvent& event) {
    Json json{{"type", kind_text(event.kind)},
              {"id", id},
              {"position", Json{{"x", event.x}, {"y", event.y}}}};
    // Only click kinds carry button data. Enter, Move and Leave send just type, id and position.
    if (event.kind == TrayIconEventKind::Click || event.kind == TrayIconEventKind::DoubleClick) {
        json["button"] = button_text(event.button);
        json["buttonState"] = event.button_state == MouseButtonState::Up ? "Up" : "Down";
    }
    return json;
}

Result<std::shared_ptr<Image>> image_of(AppHandle& app, std::uint64_t rid) {
    // Ids above UINT32_MAX are refused before the cast to ResourceId instead of being narrowed. An
    // out-of-range id and a failed lookup both end in the "not an image" failure.
    auto image = rid <= UINT32_MAX ? app.core()->resources.get<Image>(static_cast<ResourceId>(rid))
                                   : nullptr;
    if (!image) return platform::fail(fmt::format("resource id {} is not an image", rid));
    return image;
}

// The image under `key`, or the application's icon when the key is absent or null.
Result<RgbaImage> icon_arg(AppHandle& app, const Args& args, std::string_view key) {
    // A present id must name an image, whose RGBA pixels are used. If the id is absent, the
    // application's default window icon is used. If there is neither, the call fails.
    TRY(rid, args.optional_u64(key));
    if (rid) {
        TRY(image, image_of(app, *rid));
        return image->rgba();
    }
    if (app.default_window_icon()) return *app.default_window_icon();
    return platform::fail("the application has no icon to show");
}

// The entries of a tray menu made from a page's menu, and what choosing one does.
struct PageTrayMenu {
    // Null when the page gave no menu. The new command then skips the menu, and set_menu passes
    // the null on.
    std::shared_ptr<Menu> menu;
    MenuEventHandler on_choice;
};

// Checks that the argument is an object with an unsigned "rid" naming a container entry, then
// builds a flat tray menu. Submenus are refused, a separator maps to a separator, and every other
// child becomes a plain item. An absent key gives an empty PageTrayMenu rather than an error.
Result<PageTrayMenu> page_menu(AppHandle& app, const Args& args, std::string_view key) {
    const Json* ref = args.find(key);
    if (!ref) return PageTrayMenu{};
    if (!ref->is_object() || !ref->contains("rid") || !(*ref)["rid"].is_number_unsigned())
        return tl::unexpected(args.error(key, "expected a menu"));
    auto rid = (*ref)["rid"].get<std::uint64_t>();
    auto entry = rid <= UINT32_MAX
                     ? app.core()->resources.get<MenuEntry>(static_cast<ResourceId>(rid))
                     : nullptr;
    if (!entry || !entry->is_container())
        return platform::fail(fmt::format("resource id {} is not a menu", rid));

    // Items are named by position, so that equal ids of a page's items stay apart.
    std::vector<std::shared_ptr<MenuItem>> items;
    std::vector<std::weak_ptr<MenuEntry>> entries;
    for (const auto& child : entry->children) {
        if (child->kind == MenuKind::Submenu)
            return platform::fail(
                fmt::format("a tray menu cannot hold the submenu `{}`", child->id));
        if (child->kind == MenuKind::Predefined && child->predefined == PredefinedItem::Separator)
            items.push_back(MenuItem::separator(app));
        else
            items.push_back(
                MenuItem::create(app, std::to_string(entries.size()), child->text, child->enabled));
        // A child is recorded for separators too, so item i's id "i" always indexes entries[i].
        // For example, [Open, separator, Quit] gives ids "0" and "2".
        entries.push_back(child);
    }
    // Maps a chosen item back to the page's entry by parsing its id as an index. Nothing happens
    // when the id is not a number, is out of range, or points to an entry that was destroyed or
    // disabled. A check item flips its state before the page's own item id is emitted.
    MenuEventHandler on_choice = [entries](AppHandle& handle, const MenuEvent& event) {
        std::size_t index = 0;
        auto [end, ec] = std::from_chars(event.id.data(), event.id.data() + event.id.size(), index);
        if (ec != std::errc() || index >= entries.size()) return;
        auto chosen = entries[index].lock();
        if (!chosen || !chosen->enabled) return;
        if (chosen->kind == MenuKind::Predefined) {
            // Only quitting needs no window; the other actions act on a focused window.
            if (chosen->predefined == PredefinedItem::Quit) handle.exit(0);
            return;
        }
        if (chosen->kind == MenuKind::Check) chosen->checked = !chosen->checked;
        (void)handle.emit(std::string(kMenuEvent), chosen->id);
    };
    return PageTrayMenu{std::make_shared<Menu>(std::move(items)), std::move(on_choice)};
}

// An absent path gives an empty string, which the callers treat as "not set". A present path must
// start with "/".
Result<std::string> directory_arg(const Args& args, std::string_view key) {
    TRY(path, args.optional_text(key));
    if (!path) return std::string();
    if (!path->starts_with("/"))
        return tl::unexpected(args.error(key, "expected an absolute path"));
    return *path;
}

class TrayGroup final : public CommandGroup {
  public:
    TrayGroup() : CommandGroup("tray") {
        // Every option is read and checked before the builder runs, so bad input never leaves a
        // half-made icon. "showMenuOnLeftClick" defaults to true. "iconAsTemplate" must be a
        // boolean if given, but it has no effect.
        add("new", [this](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
            if (const Json* o = args.find("options"); o && !o->is_object())
                return tl::unexpected(args.error("options", "expected an object"));
            Args options = args.object("options");
            TRY(id, options.optional_text("id"));
            TRY(icon, icon_arg(app, options, "icon"));
            TRY(menu, page_menu(app, options, "menu"));
            TRY(tooltip, options.optional_text("tooltip"));
            TRY(title, options.optional_text("title"));
            TRY(directory, directory_arg(options, "tempDirPath"));
            bool on_left = true;
            if (options.find("showMenuOnLeftClick")) {
                TRY(value, options.boolean("showMenuOnLeftClick"));
                on_left = value;
            }
            if (options.find("iconAsTemplate")) {
                TRY(as_template, options.boolean("iconAsTemplate"));
                (void)as_template;  // see set_icon_as_template
            }
            std::optional<Channel> handler;
            if (args.find("handler")) {
                // The icon's event channel answers the channel texts of every other channel.
                TRY(channel, Args(app, call, "new", ArgTexts::Detailed).channel("handler"));
                handler = std::move(channel);
            }

            // Without an id, a counter supplies one, so the first unnamed icon is "atrium-tray-1".
            TrayIconBuilder builder(id.value_or("atrium-tray-" + std::to_string(++ids_)));
            builder.icon(std::move(icon)).show_menu_on_left_click(on_left);
            if (menu.menu) builder.menu(menu.menu).on_menu_event(std::move(menu.on_choice));
            if (tooltip) builder.tooltip(*tooltip);
            if (handler)
                builder.on_tray_icon_event([handler](TrayIcon& tray, const TrayIconEvent& event) {
                    auto text = dump_json(event_json(tray.id(), event));
                    (void)handler->send(
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
                });
            TRY(tray, builder.build(app));
            // Settings that apply to a built icon; one that fails takes the icon down again.
            auto finish = [&]() -> Result<void> {
                if (!directory.empty())
                    if (auto ok = tray->set_file_directory(directory); !ok) return ok;
                if (title) return tray->set_title(title);
                return {};
            };
            if (auto ok = finish(); !ok) {
                // The icon is already registered with the application at this point, so it is
                // removed by id before the error is returned.
                app.remove_tray_by_id(tray->id());
                return tl::unexpected(ok.error());
            }
            // The page gets both a resource id for later commands and the icon's id, which
            // get_by_id and remove_by_id take.
            return Json{{"rid", hold(app, tray)}, {"id", tray->id()}};
        });
        add("get_by_id", [this](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(id, args.text("id"));
            auto tray = app.tray_by_id(id);
            // An unknown id gives null, not an error.
            if (!tray) return Json();
            return hold(app, tray);
        });
        add("remove_by_id", [this](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(id, args.text("id"));
            // After removal, any rid the page still holds fails in tray_arg, because the
            // application no longer lists the icon. The id's slot in held_ is dropped so a later
            // icon with the same id gets a fresh rid.
            if (!app.remove_tray_by_id(id))
                return platform::fail(fmt::format("tray icon `{}` not found", id));
            held_.erase(id);
            return Json();
        });
        add("set_icon", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(tray, tray_arg(app, args));
            // An absent "icon" falls back to the application's icon, as in new.
            TRY(icon, icon_arg(app, args, "icon"));
            return done(tray->set_icon(std::move(icon)));
        });
        add("set_icon_with_as_template",
            [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
                TRY(tray, tray_arg(app, args));
                TRY(icon, icon_arg(app, args, "icon"));
                TRY(as_template, args.boolean("asTemplate"));
                (void)as_template;  // see set_icon_as_template
                return done(tray->set_icon(std::move(icon)));
            });
        // A template image is one the desktop recolours to match its menu bar; this desktop
        // shows every icon in its own colours, so the flag is read and has no effect.
        add("set_icon_as_template", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(tray, tray_arg(app, args));
            TRY(as_template, args.boolean("asTemplate"));
            (void)tray;
            (void)as_template;
            return Json();
        });
        add("set_menu", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(tray, tray_arg(app, args));
            // An absent "menu" passes a null menu and an empty handler. The menu is set first, so
            // if that fails the old handler stays in place.
            TRY(menu, page_menu(app, args, "menu"));
            if (auto ok = tray->set_menu(menu.menu); !ok) return tl::unexpected(ok.error());
            return done(tray->set_menu_event_handler(std::move(menu.on_choice)));
        });
        add("set_tooltip", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(tray, tray_arg(app, args));
            // An absent or null tooltip is passed on as nullopt.
            TRY(tooltip, args.optional_text("tooltip"));
            return done(tray->set_tooltip(std::move(tooltip)));
        });
        add("set_title", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(tray, tray_arg(app, args));
            TRY(title, args.optional_text("title"));
            return done(tray->set_title(std::move(title)));
        });
        add("set_visible", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(tray, tray_arg(app, args));
            TRY(visible, args.boolean("visible"));
            return done(tray->set_visible(visible));
        });
        add("set_show_menu_on_left_click",
            [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
                TRY(tray, tray_arg(app, args));
                TRY(on_left, args.boolean("onLeft"));
                return done(tray->set_show_menu_on_left_click(on_left));
            });
        add("set_temp_dir_path", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(tray, tray_arg(app, args));
            // An absent "path" is passed on as an empty string.
            TRY(directory, directory_arg(args, "path"));
            return done(tray->set_file_directory(std::move(directory)));
        });
    }

  private:
    // Turns a settings call's success into a null JSON result and passes its error on unchanged.
    static Result<Json> done(Result<void> result) {
        if (!result) return tl::unexpected(result.error());
        return Json();
    }

    // Resolves "rid" to a live icon. The id must be in range and hold a TrayResource whose weak
    // reference still locks. The application must also list that same object under its id, so an
    // icon rebuilt under a reused id is not reached through a stale rid.
    static Result<std::shared_ptr<TrayIcon>> tray_arg(AppHandle& app, const Args& args) {
        TRY(rid, args.u64("rid"));
        auto held = rid <= UINT32_MAX
                        ? app.core()->resources.get<TrayResource>(static_cast<ResourceId>(rid))
                        : nullptr;
        if (!held) return platform::fail(fmt::format("resource id {} is not a tray icon", rid));
        auto tray = held->tray.lock();
        if (!tray || app.tray_by_id(tray->id()) != tray)
            return platform::fail(fmt::format("the tray icon of resource id {} was removed", rid));
        return tray;
    }

    // The page's id of `tray`: one per icon while the page has not closed it.
    ResourceId hold(AppHandle& app, const std::shared_ptr<TrayIcon>& tray) {
        auto& resources = app.core()->resources;
        // The stored rid is reused only if it still names a TrayResource for this exact icon.
        // After the page closes the rid, or the icon is replaced, a new resource is added and the
        // map entry is overwritten.
        if (auto it = held_.find(tray->id()); it != held_.end()) {
            auto held = resources.get<TrayResource>(it->second);
            if (held && held->tray.lock() == tray) return it->second;
        }
        auto rid = resources.add(std::make_shared<TrayResource>(tray));
        held_[tray->id()] = rid;
        return rid;
    }

    // Counts unnamed icons for their default ids. It only grows, so ids are never reused within
    // one group.
    std::uint64_t ids_ = 0;
    // Maps each icon id to the single rid handed out for it, so repeated get_by_id calls return
    // the same number.
    std::map<std::string, ResourceId, std::less<>> held_;  // main thread
};

}  // namespace

std::unique_ptr<Plugin> tray_group() {
    return std::make_unique<TrayGroup>();
}

}  // namespace atrium::core
