// A tray icon with a menu of plain text items. The Linux back end shows a StatusNotifierItem
// tray indicator with a GTK menu (and an XEmbed status icon where the desktop has only that);
// the fake back end records what it was given and lets a test raise the user's clicks.
//
// Threads: every method, the factory and the callbacks run on the main-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace platform {

struct TrayMenuItem {
    std::string text;  // UTF-8, shown as it stands (no mnemonics)
    bool enabled = true;
    bool separator = false;  // a line between items; text and enabled do not apply
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

// What the user did over the icon. Button and state matter for clicks only.
struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
    double x = 0, y = 0;  // the pointer on the screen, where the desktop reports it
};

struct TrayOptions {
    std::string id;
    // The image as rows of 8-bit RGBA pixels (width * height * 4 bytes).
    std::vector<std::uint8_t> icon_rgba;
    std::uint32_t icon_width = 0, icon_height = 0;
    std::optional<std::string> tooltip;
    // A text shown beside the icon, where the desktop shows one.
    std::optional<std::string> title;
    std::vector<TrayMenuItem> menu;
    // Whether a release of the left button opens the menu; the right button always does.
    bool menu_on_left_click = true;
    // The chosen menu item, by its position in `menu`.
    std::function<void(std::size_t index)> on_menu_item;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    // Called when is_shown() turns: a tray host took the icon, or the tray that held it went
    // (its host ended) or the icon was hidden.
    std::function<void(bool shown)> on_shown_changed;
};

class TrayIndicator {
  public:
    virtual ~TrayIndicator() = default;

    virtual void set_item_enabled(std::size_t index, bool enabled) = 0;
    virtual void set_tooltip(const std::optional<std::string>& tooltip) = 0;
    virtual void set_title(const std::optional<std::string>& title) = 0;
    // Replaces the image; fails, changing nothing, as make_tray_indicator does for a bad one.
    virtual Result<void> set_icon(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                  std::uint32_t height) = 0;
    // Replaces the menu; on_menu_item then reports positions in `menu`.
    virtual void set_menu(std::vector<TrayMenuItem> menu) = 0;
    virtual void set_visible(bool visible) = 0;
    // Whether the desktop shows the icon now: it is visible and a tray host holds it. False on
    // a desktop without any tray.
    [[nodiscard]] virtual bool is_shown() const = 0;
    virtual void set_menu_on_left_click(bool on) = 0;
    // Where the back end writes files of its own (the icon images some desktops load from a
    // file); used from the next change on; empty: the back end's own. Fails when the directory
    // cannot be made.
    virtual Result<void> set_file_directory(const std::string& directory) = 0;
};

// Checks that the icon is a non-empty image whose pixels match its size.
[[nodiscard]] Result<void> check_tray_icon(const TrayOptions& options);

// Puts up a tray icon. Fails when the options are unusable (an image whose size does not
// match its pixels) or the desktop refuses; a desktop without a tray host is no failure.
[[nodiscard]] Result<std::unique_ptr<TrayIndicator>> make_tray_indicator(TrayOptions options);

}  // namespace platform
