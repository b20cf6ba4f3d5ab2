#include "lib/TrayMenu.h"

#include "lib/Run.h"
#include "remote_control/RemoteControlCommands.h"

namespace app_lib {

void on_tray_menu_event(atrium::AppHandle& app, const atrium::MenuEvent& event) {
    const std::string_view id = event.id;
    if (id == "open") {
        show_main_window(app);
    } else if (id == "settings") {
        show_main_window(app);
        (void)app.emit(kOpenSettingsEvent, nullptr);
    } else if (id == "toggle-mute") {
        (void)app.emit(kToggleMuteEvent, nullptr);
    } else if (id == "stop-remote-control") {
        // Control ends here and now, whether or not the page still answers; the page hears of
        // it to take down its own signs of control.
        if (auto state = app.try_state<remote_control::RemoteControlState>())
            remote_control::end_remote_control(*state);
        (void)app.emit(kRemoteControlStopEvent, nullptr);
    } else if (id == "quit") {
        app.exit(0);
    }
}

void on_tray_icon_event(atrium::TrayIcon& tray, const atrium::TrayIconEvent& event) {
    if (event.kind == atrium::TrayIconEventKind::Click &&
        event.button == atrium::MouseButton::Left &&
        event.button_state == atrium::MouseButtonState::Up)
        show_main_window(tray.app_handle());
}

}  // namespace app_lib
