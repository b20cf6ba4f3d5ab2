/*
 * Keeps the application's tray icons in a registry keyed by id and routes changes to a tray's
 * native indicator through the main thread, with the calling thread waiting for the result.
 * TrayIconBuilder collects settings; build then creates the native indicator on the main thread
 * and registers the tray. The indicator calls back through weak pointers into menu_item_chosen,
 * icon_event and shown_changed, which hand events to user handlers. Each MenuItem records where it
 * is placed, as a tray plus an index, so set_enabled can update each tray showing it; set_menu and
 * remove_tray keep these placements in step. Once remove_tray clears native_, change reports the
 * tray as removed.
 */
#include "atrium/Tray.h"

#include <fmt/format.h>

#include "atrium/AppCore.h"

namespace atrium {
namespace {

// Error text for calls made after the AppCore behind a weak pointer has gone away.
constexpr const char* kAppEnded = "the application has ended";

}  // namespace

// ---- AppCore / AppHandle -------------------------------------------------------------------

std::shared_ptr<TrayIcon> AppCore::tray(std::string_view id) const {
    // tray_by_id calls this directly rather than through the main thread, so the map is only read
    // under trays_mutex_.
    std::lock_guard guard(trays_mutex_);
    auto it = trays_.find(id);
    // An unknown id gives nullptr rather than an error.
    return it == trays_.end() ? nullptr : it->second;
}

bool AppCore::keep_tray(std::shared_ptr<TrayIcon> tray) {
    std::lock_guard guard(trays_mutex_);
    // emplace leaves the map unchanged when the id is already registered, so a duplicate id
    // returns false and the given tray is not kept.
    return trays_.emplace(tray->id(), std::move(tray)).second;
}

// The entry is erased under the lock, but the native teardown runs after the lock is released, so
// platform code never runs while trays_mutex_ is held; an unknown id returns false.
bool AppCore::remove_tray(std::string_view id) {
    std::shared_ptr<TrayIcon> tray;
    {
        std::lock_guard guard(trays_mutex_);
        auto it = trays_.find(id);
        if (it == trays_.end()) return false;
        // Moving the pointer out keeps the icon alive past the erase until the teardown below has
        // finished.
        tray = std::move(it->second);
        trays_.erase(it);
    }
    // Off the desktop now, on this (the main) thread, whoever still holds the icon.
    tray->unplace_menu();
    tray->native_.reset();
    return true;
}

std::shared_ptr<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
    return core_->tray(id);
}

bool AppHandle::remove_tray_by_id(std::string_view id) const {
    auto core = core_;
    // The id is copied into a std::string because the view may not outlive the posted task; the
    // result is the main thread's remove_tray result.
    return run_on_main_and_wait([core, key = std::string(id)] { return core->remove_tray(key); });
}

// ---- MenuItem ------------------------------------------------------------------------------

MenuItem::MenuItem(std::weak_ptr<AppCore> core, std::string id, std::string text, bool enabled,
                   bool separator)
    : core_(std::move(core)),
      id_(std::move(id)),
      text_(std::move(text)),
      separator_(separator),
      enabled_(enabled) {}

std::shared_ptr<MenuItem> MenuItem::create(const AppHandle& app, std::string id, std::string text,
                                           bool enabled) {
    // The item holds the app's core only as a weak pointer, so set_enabled fails with kAppEnded
    // once the app has ended.
    return std::make_shared<MenuItem>(app.core(), std::move(id), std::move(text), enabled);
}

std::shared_ptr<MenuItem> MenuItem::separator(const AppHandle& app) {
    // A separator has an empty id and text and is created disabled; trays receive it with the
    // separator flag set.
    return std::make_shared<MenuItem>(app.core(), "", "", false, true);
}

// On the main thread, stores the flag and pushes it to each tray that currently shows this item,
// at the index recorded for that tray; trays that are gone, or whose native_ was cleared by
// removal, are skipped.
Result<void> MenuItem::set_enabled(bool enabled) {
    auto core = core_.lock();
    if (!core) return platform::fail(kAppEnded);
    return AppHandle(core).run_on_main_and_wait([this, enabled]() -> Result<void> {
        enabled_.store(enabled);
        for (auto& placement : placements_) {
            auto tray = placement.tray.lock();
            if (tray && tray->native_) tray->native_->set_item_enabled(placement.index, enabled);
        }
        return {};
    });
}

// ---- TrayIcon ------------------------------------------------------------------------------

TrayIcon::TrayIcon(std::string id, std::shared_ptr<AppCore> core)
    : id_(std::move(id)), core_(core) {}

TrayIcon::~TrayIcon() = default;

AppHandle TrayIcon::app_handle() const {
    return AppHandle(core_.lock());
}

// Unlike the setters that go through change, a tooltip set after removal succeeds and does
// nothing, because a missing native_ is skipped here rather than reported.
Result<void> TrayIcon::set_tooltip(std::optional<std::string> tooltip) {
    auto core = core_.lock();
    if (!core) return platform::fail(kAppEnded);
    // self keeps the tray alive until the main thread has run the task.
    auto self = shared_from_this();
    return AppHandle(core).run_on_main_and_wait([self, tooltip]() -> Result<void> {
        if (self->native_) self->native_->set_tooltip(tooltip);
        return {};
    });
}

// Shared path for the setters below. It fails when the app has ended, and on the main thread it
// fails if remove_tray has cleared native_; otherwise it runs fn and returns fn's Result. Because
// of that check, fn may use self.native_ without testing it.
Result<void> TrayIcon::change(std::function<Result<void>(TrayIcon& self)> fn) {
    auto core = core_.lock();
    if (!core) return platform::fail(kAppEnded);
    auto self = shared_from_this();
    return AppHandle(core).run_on_main_and_wait([self, fn = std::move(fn)]() -> Result<void> {
        if (!self->native_)
            return platform::fail(fmt::format("tray icon `{}` was removed", self->id_));
        return fn(*self);
    });
}

Result<void> TrayIcon::set_title(std::optional<std::string> title) {
    return change([title = std::move(title)](TrayIcon& self) -> Result<void> {
        self.native_->set_title(title);
        return {};
    });
}

Result<void> TrayIcon::set_icon(RgbaImage image) {
    // mutable lets the captured pixel buffer be moved into the native call instead of copied; the
    // native Result is passed straight back.
    return change([image = std::move(image)](TrayIcon& self) mutable {
        return self.native_->set_icon(std::move(image.rgba), image.width, image.height);
    });
}

Result<void> TrayIcon::set_menu(std::shared_ptr<Menu> menu) {
    return change([menu = std::move(menu)](TrayIcon& self) -> Result<void> {
        // The old menu's placements must go before menu_ is replaced; otherwise the old items
        // would keep pointing at this tray with indices into a menu it no longer shows.
        self.unplace_menu();
        self.menu_ = menu;
        std::vector<platform::TrayMenuItem> items;
        // A null menu leaves items empty, which clears the native menu.
        if (menu)
            for (const auto& item : menu->items())
                items.push_back({item->text(), item->is_enabled(), item->is_separator()});
        self.native_->set_menu(std::move(items));
        // Placing after set_menu means the recorded indices match the order of the native items
        // just sent.
        self.place_menu();
        return {};
    });
}

Result<void> TrayIcon::set_menu_event_handler(MenuEventHandler handler) {
    return change([handler = std::move(handler)](TrayIcon& self) -> Result<void> {
        self.on_menu_event_ = handler;
        return {};
    });
}

Result<void> TrayIcon::set_shown_handler(TrayShownHandler handler) {
    return change([handler = std::move(handler)](TrayIcon& self) -> Result<void> {
        self.on_shown_ = handler;
        return {};
    });
}

Result<void> TrayIcon::set_visible(bool visible) {
    return change([visible](TrayIcon& self) -> Result<void> {
        self.native_->set_visible(visible);
        return {};
    });
}

Result<void> TrayIcon::set_show_menu_on_left_click(bool on) {
    return change([on](TrayIcon& self) -> Result<void> {
        self.native_->set_menu_on_left_click(on);
        return {};
    });
}

Result<void> TrayIcon::set_file_directory(std::string directory) {
    return change([directory = std::move(directory)](TrayIcon& self) {
        // The native result, which may be an error, is returned unchanged.
        return self.native_->set_file_directory(directory);
    });
}

// Appends this tray and each item's position to that item's placements_. Nothing here removes
// duplicates, so each call is paired with a prior unplace_menu, as in set_menu, or runs on a fresh
// tray, as in build.
void TrayIcon::place_menu() {
    if (!menu_) return;
    auto self = shared_from_this();
    for (std::size_t i = 0; i < menu_->items().size(); ++i)
        menu_->items()[i]->placements_.push_back({self, i});
}

// Drops this tray's placements from each item of the current menu. It also drops any placement
// whose tray has expired, which prunes entries left by trays that were released without
// remove_tray.
void TrayIcon::unplace_menu() {
    if (!menu_) return;
    for (const auto& item : menu_->items())
        std::erase_if(item->placements_, [this](const MenuItem::Placement& p) {
            auto tray = p.tray.lock();
            return !tray || tray.get() == this;
        });
}

// Reached through the native indicator's menu callback with the chosen index. An index outside the
// current menu, a missing handler or an ended app makes it a no-op, and the handler receives the
// item's id rather than its index.
void TrayIcon::menu_item_chosen(std::size_t index) {
    auto core = core_.lock();
    if (!core || !menu_ || index >= menu_->items().size() || !on_menu_event_) return;
    auto self = shared_from_this();  // a handler may drop other references
    AppHandle handle(core);
    on_menu_event_(handle, MenuEvent{menu_->items()[index]->id()});
}

void TrayIcon::icon_event(const TrayIconEvent& event) {
    // No-op without a handler or once the app has ended; self holds the tray through the handler
    // call.
    if (!on_icon_event_ || core_.expired()) return;
    auto self = shared_from_this();
    on_icon_event_(*self, event);
}

void TrayIcon::shown_changed(bool shown) {
    if (!on_shown_ || core_.expired()) return;
    auto self = shared_from_this();
    on_shown_(*self, shown);
}

// ---- TrayIconBuilder -----------------------------------------------------------------------

TrayIconBuilder& TrayIconBuilder::menu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::icon(RgbaImage image) {
    icon_ = std::move(image);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
    tooltip_ = std::move(text);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool on) {
    menu_on_left_click_ = on;
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler handler) {
    on_menu_event_ = std::move(handler);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(TrayIconEventHandler handler) {
    on_icon_event_ = std::move(handler);
    return *this;
}

// Fails early, off the main thread, when no icon was set. The rest runs on the main thread: it
// rejects a registered id before any native indicator exists, copies the builder's settings into a
// new TrayIcon and the platform options, creates the indicator, places the menu and registers the
// tray. Settings are copied, not moved, so the builder is left unchanged.
Result<std::shared_ptr<TrayIcon>> TrayIconBuilder::build(const AppHandle& app) {
    if (!icon_) return platform::fail(fmt::format("tray icon `{}` has no icon", id_));
    auto core = app.core();
    return app.run_on_main_and_wait([this, core]() -> Result<std::shared_ptr<TrayIcon>> {
        if (core->tray(id_))
            return platform::fail(fmt::format("a tray icon with id `{}` already exists", id_));
        auto tray = std::shared_ptr<TrayIcon>(new TrayIcon(id_, core));
        tray->menu_ = menu_;
        tray->on_menu_event_ = on_menu_event_;
        tray->on_icon_event_ = on_icon_event_;

        platform::TrayOptions options;
        options.id = id_;
        options.icon_rgba = icon_->rgba;
        options.icon_width = icon_->width;
        options.icon_height = icon_->height;
        options.tooltip = tooltip_;
        options.menu_on_left_click = menu_on_left_click_;
        if (menu_)
            for (const auto& item : menu_->items())
                options.menu.push_back({item->text(), item->is_enabled(), item->is_separator()});
        // The callbacks hold only a weak pointer because the tray owns native_, which holds these
        // callbacks; a strong pointer would form a cycle. Events that arrive after the tray is
        // gone are dropped.
        std::weak_ptr<TrayIcon> weak = tray;
        options.on_menu_item = [weak](std::size_t index) {
            if (auto t = weak.lock()) t->menu_item_chosen(index);
        };
        options.on_icon_event = [weak](const TrayIconEvent& event) {
            if (auto t = weak.lock()) t->icon_event(event);
        };
        options.on_shown_changed = [weak](bool shown) {
            if (auto t = weak.lock()) t->shown_changed(shown);
        };
        auto native = platform::make_tray_indicator(std::move(options));
        // On failure nothing is registered, and the new tray is released with this return.
        if (!native) return tl::unexpected(native.error());
        tray->native_ = std::move(*native);

        tray->place_menu();
        // keep_tray's own duplicate result is checked as well; on failure the tray and its
        // indicator are released when this returns, and the placements just recorded expire until
        // a later unplace_menu prunes them.
        if (!core->keep_tray(tray))
            return platform::fail(fmt::format("a tray icon with id `{}` already exists", id_));
        return tray;
    });
}

}  // namespace atrium
