// The tray icon "main-tray", its five-item menu and its two handlers.
//
// Threads: both handlers run on the main thread, one at a time.
#pragma once

#include <array>
#include <string_view>

#include "atrium/Tray.h"

namespace app_lib {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Tavrix";

struct TrayMenuEntry {
    std::string_view id;
    std::string_view text;
    bool enabled;
};

// The menu, in the order shown.
inline constexpr std::array<TrayMenuEntry, 5> kTrayMenu{{
    {"open", "Открыть Tavrix", true},
    {"settings", "Настройки…", true},
    {"toggle-mute", "Микрофон вкл/выкл", true},
    {"stop-remote-control", "Остановить удалённое управление", false},
    {"quit", "Выход", true},
}};

inline constexpr std::string_view kStopRemoteControlItem = "stop-remote-control";

inline constexpr const char* kOpenSettingsEvent = "tray://open-settings";
inline constexpr const char* kToggleMuteEvent = "tray://toggle-mute";
inline constexpr const char* kRemoteControlStopEvent = "tray://remote-control-stop";

// A chosen menu item: shows the main window, emits the item's event to every page, or exits
// with code 0 ("quit"); "stop-remote-control" also ends control itself first (everything held
// is let go and control is switched off). An unknown id does nothing.
void on_tray_menu_event(atrium::AppHandle& app, const atrium::MenuEvent& event);

// A release of the left button over the icon shows the main window; all else is ignored.
void on_tray_icon_event(atrium::TrayIcon& tray, const atrium::TrayIconEvent& event);

}  // namespace app_lib
