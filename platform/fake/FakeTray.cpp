/*
 * Fake tray indicators that put themselves on a shared, mutex-guarded list while alive, so tests
 * can find one by id. Each FakeTray keeps its options and checks a new icon with check_tray_icon
 * before taking it. It turns test actions into calls of the handlers in those options: choosing a
 * menu item, raising an icon event, showing or hiding it, gaining or losing a host. Only the list
 * is locked; a tray's own state has no lock.
 */
#include "platform/fake/FakeTray.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::fake {
namespace {

struct Trays {
    std::mutex mutex;  // guards live
    std::vector<FakeTray*> live;
};

// Never destroyed: a tray that another thread still holds may go while the process ends.
Trays& trays() {
    static Trays* t = new Trays;
    return *t;
}

}  // namespace

FakeTray::FakeTray(TrayOptions options) : options_(std::move(options)) {
    std::lock_guard guard(trays().mutex);
    trays().live.push_back(this);
}

FakeTray::~FakeTray() {
    std::lock_guard guard(trays().mutex);
    std::erase(trays().live, this);
}

void FakeTray::set_item_enabled(std::size_t index, bool enabled) {
    // An index past the menu is ignored.
    if (index < options_.menu.size()) options_.menu[index].enabled = enabled;
}

Result<void> FakeTray::set_icon(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                std::uint32_t height) {
    // The icon is checked in a separate TrayOptions, so a rejected icon leaves the current one
    // untouched.
    TrayOptions changed;
    changed.icon_rgba = std::move(rgba);
    changed.icon_width = width;
    changed.icon_height = height;
    if (auto ok = check_tray_icon(changed); !ok) return ok;
    options_.icon_rgba = std::move(changed.icon_rgba);
    options_.icon_width = width;
    options_.icon_height = height;
    return {};
}

template <typename F>
void FakeTray::change_shown(F change) {
    const bool before = is_shown();
    change();
    // on_shown_changed runs only when is_shown differs after the change. Setting the same value
    // again, or a change that leaves is_shown as it was, calls nothing.
    if (is_shown() != before && options_.on_shown_changed) options_.on_shown_changed(is_shown());
}

void FakeTray::set_visible(bool visible) {
    change_shown([&] { visible_ = visible; });
}

void FakeTray::set_has_host(bool has_host) {
    change_shown([&] { has_host_ = has_host; });
}

void FakeTray::choose_item(std::size_t index) {
    // As in a real menu, a disabled item or a separator cannot be chosen.
    if (index >= options_.menu.size() || !options_.menu[index].enabled ||
        options_.menu[index].separator)
        return;
    if (options_.on_menu_item) options_.on_menu_item(index);
}

void FakeTray::raise_icon_event(const TrayIconEvent& event) {
    if (options_.on_icon_event) options_.on_icon_event(event);
}

FakeTray* tray(const std::string& id) {
    std::lock_guard guard(trays().mutex);
    auto& live = trays().live;
    // Searches from the newest entry, so when two live trays share an id, the latest one is found.
    auto it = std::find_if(live.rbegin(), live.rend(),
                           [&](FakeTray* t) { return t->options().id == id; });
    return it == live.rend() ? nullptr : *it;
}

}  // namespace platform::fake

namespace platform {

Result<std::unique_ptr<TrayIndicator>> make_tray_indicator(TrayOptions options) {
    // An invalid icon is rejected before any tray exists, so nothing is added to the live list.
    if (auto ok = check_tray_icon(options); !ok) return tl::unexpected(ok.error());
    return std::unique_ptr<TrayIndicator>(std::make_unique<fake::FakeTray>(std::move(options)));
}

}  // namespace platform
