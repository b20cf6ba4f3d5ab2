// The remote-control operations that the commands run. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "atrium/App.h"
#include "remote_control/RemoteControlState.h"

namespace app_lib::remote_control {

using platform::Result;

// Admits one event of `limiter` and answers the injector. Not in this build: answers the
// not-available text.
[[nodiscard]] Result<InputInjector*> admit_remote_input(RemoteControlState& state,
                                                        RateLimiter& limiter);

// Not in this build: each answers the not-available text.
[[nodiscard]] Result<void> remote_control_release_all(RemoteControlState& state);
[[nodiscard]] Result<void> remote_control_inject_mouse_move(std::int32_t x, std::int32_t y,
                                                            RemoteControlState& state);
[[nodiscard]] Result<void> remote_control_inject_mouse_button(std::string button, bool pressed,
                                                              std::int32_t x, std::int32_t y,
                                                              RemoteControlState& state);
[[nodiscard]] Result<void> remote_control_inject_key(std::string code, bool pressed,
                                                     std::optional<std::string> key,
                                                     std::optional<std::uint8_t> mods,
                                                     std::optional<std::string> mode,
                                                     RemoteControlState& state);
[[nodiscard]] Result<void> remote_control_show_frame(const atrium::AppHandle& app, std::int32_t x,
                                                     std::int32_t y, std::uint32_t width,
                                                     std::uint32_t height);
// Cannot fail; nothing to hide in this build.
void remote_control_hide_frame(const atrium::AppHandle& app);
// Cannot fail; nothing to switch in this build.
void remote_control_set_tray_active(const atrium::AppHandle& app, bool active);

}  // namespace app_lib::remote_control
