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
    void set_title(const std::optional<std::string>& title) override { options_.title = title; }
    Result<void> set_icon(std::vector<std::uint8_t> rgba, std::uint32_t width,
                          std::uint32_t height) override;
    void set_menu(std::vector<TrayMenuItem> menu) override { options_.menu = std::move(menu); }
    void set_visible(bool visible) override;
    [[nodiscard]] bool is_shown() const override { return visible_ && has_host_; }
    void set_menu_on_left_click(bool on) override { options_.menu_on_left_click = on; }
    Result<void> set_file_directory(const std::string& directory) override {
        file_directory_ = directory;
        return {};
    }

    [[nodiscard]] bool visible() const { return visible_; }
    // Whether the fake desktop has a tray that holds the icon (it has, unless told otherwise);
    // a change that shows or hides the icon is reported as the desktop's would be.
    void set_has_host(bool has_host);
    [[nodiscard]] const std::string& file_directory() const { return file_directory_; }

    // What tests read: the options with every later change applied.
    [[nodiscard]] const TrayOptions& options() const { return options_; }

    // The user's actions: picks the menu item at `index`; an event over the icon.
    void choose_item(std::size_t index);
    void raise_icon_event(const TrayIconEvent& event);

  private:
    // Sets the state through `change` and reports a change of is_shown().
    template <typename F>
    void change_shown(F change);

    TrayOptions options_;
    bool visible_ = true;
    bool has_host_ = true;
    std::string file_directory_;
};

// The live tray icon of `id` created last, or null.
FakeTray* tray(const std::string& id);

}  // namespace platform::fake
