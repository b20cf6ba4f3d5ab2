#include "remote_control/RemoteControlCommands.h"

#include "lib/NotAvailable.h"

namespace app_lib::remote_control {

Result<InputInjector*> admit_remote_input(RemoteControlState&, RateLimiter&) {
    return platform::fail(not_available_text("remote control input"));
}
Result<void> remote_control_release_all(RemoteControlState&) {
    return platform::fail(not_available_text("remote_control_release_all"));
}
Result<void> remote_control_inject_mouse_move(std::int32_t, std::int32_t, RemoteControlState&) {
    return platform::fail(not_available_text("remote_control_inject_mouse_move"));
}
Result<void> remote_control_inject_mouse_button(std::string, bool, std::int32_t, std::int32_t,
                                                RemoteControlState&) {
    return platform::fail(not_available_text("remote_control_inject_mouse_button"));
}
Result<void> remote_control_inject_key(std::string, bool, std::optional<std::string>,
                                       std::optional<std::uint8_t>, std::optional<std::string>,
                                       RemoteControlState&) {
    return platform::fail(not_available_text("remote_control_inject_key"));
}
Result<void> remote_control_show_frame(const atrium::AppHandle&, std::int32_t, std::int32_t,
                                       std::uint32_t, std::uint32_t) {
    return platform::fail(not_available_text("remote_control_show_frame"));
}
void remote_control_hide_frame(const atrium::AppHandle&) {}
void remote_control_set_tray_active(const atrium::AppHandle&, bool) {}

}  // namespace app_lib::remote_control
