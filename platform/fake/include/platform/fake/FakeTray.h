// The fake back end's tray icon: keeps what it was given and changed, and raises the user's
// menu choices and clicks on request. Main-loop thread, like the real back end.
#pragma once

#include <string>

#include "platform/Tray.h"

namespace platform::fake {

class FakeTray final : public TrayIndicator {
public:
    explicit FakeTray(TrayOptions options);
    ~FakeTray() override;

    void set_item_enabled(std::size_t index, bool enabled) override;
    void set_tooltip(const std::optional<std::string>& tooltip) override {
        options_.tooltip = tooltip;
    }

    // What tests read: the options with every later change applied.
    [[nodiscard]] const TrayOptions& options() const { return options_; }

    // The user's actions: picks the menu item at `index`; an event over the icon.
    void choose_item(std::size_t index);
    void raise_icon_event(const TrayIconEvent& event);

private:
    TrayOptions options_;
};

// The live tray icon of `id` created last, or null.
FakeTray* tray(const std::string& id);

}  // namespace platform::fake
