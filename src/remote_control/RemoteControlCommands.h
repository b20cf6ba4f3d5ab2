// The remote-control operations that the commands run, the frame around the controlled area,
// the tray's state, and the ends of control that no command asks for.
//
// Threads: the commands run on the main thread (the bridge calls them one at a time); the
// input operations are also safe from any thread (see RemoteControlState.h). The frame and
// tray operations make window and tray requests, carried out at once on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "atrium/App.h"
#include "remote_control/RemoteControlState.h"

namespace app_lib::remote_control {

using platform::Result;

// Admits one event against `limiter` (one of the state's two): control must be on, an
// injector must exist and the limiter's one-second window must have room. Answers the
// injector, or the first refusal's text; a refused event changes no window.
[[nodiscard]] Result<InputInjector*> admit_remote_input(RemoteControlState& state,
                                                        RateLimiter& limiter);

// Stops the back end at once (InputInjector::release_all: what it has queued is dropped, all it
// holds let go), then lets go of every button, then every key, that remote control recorded as
// held, then gives back what typing took of the keyboard map, attempting each whatever the
// others gave; answers the first failure. Without an injector, does nothing.
[[nodiscard]] Result<void> remote_control_release_all(RemoteControlState& state);
[[nodiscard]] Result<void> remote_control_inject_mouse_move(std::int32_t x, std::int32_t y,
                                                            RemoteControlState& state);
// A press is admitted and recorded before it is injected; a release of a button not held
// injects nothing.
[[nodiscard]] Result<void> remote_control_inject_mouse_button(std::string button, bool pressed,
                                                              std::int32_t x, std::int32_t y,
                                                              RemoteControlState& state);
// A press is typed as text (key_press_text) or pressed by its code and recorded; a release
// of a code not held injects nothing.
[[nodiscard]] Result<void> remote_control_inject_key(std::string code, bool pressed,
                                                     std::optional<std::string> key,
                                                     std::optional<std::uint8_t> mods,
                                                     std::optional<std::string> mode,
                                                     RemoteControlState& state);

// Control ends without the page asking: everything held is let go (failures dropped) and
// control is switched off.
void end_remote_control(RemoteControlState& state);
// Ends control when the client exits (however it exits; the injector then finishes at once, see
// InputInjector::finish_at_exit), and when the document of the window that relays the remote
// input goes away (reload, navigation, its web process ending) or that window is destroyed.
// Called once by the setup hook, after the state is managed.
void end_control_with_page_or_exit(const atrium::AppHandle& app);

// The frame: four windows along the edges of a rectangle of physical desktop pixels.
struct FrameSide {
    std::string_view label;
    std::int32_t x, y;
    std::uint32_t width, height;
    friend bool operator==(const FrameSide&, const FrameSide&) = default;
};
inline constexpr std::array<std::string_view, 4> kFrameLabels = {
    "remote-control-frame-top", "remote-control-frame-bottom", "remote-control-frame-left",
    "remote-control-frame-right"};
inline constexpr std::string_view kFrameRoute = "/desktop-remote-frame";
inline constexpr std::string_view kFrameTitle = "Tavrix Remote Control Frame";
// Top, bottom, left, right, with sums and differences wrapping in 32 bits.
[[nodiscard]] std::array<FrameSide, 4> frame_sides(std::int32_t x, std::int32_t y,
                                                   std::uint32_t width, std::uint32_t height);

// Replaces any frame with a new one; when a window cannot be built, none is left and the
// answer is "не удалось создать окно рамки: {error}".
[[nodiscard]] Result<void> remote_control_show_frame(const atrium::AppHandle& app, std::int32_t x,
                                                     std::int32_t y, std::uint32_t width,
                                                     std::uint32_t height);
// Destroys the frame's windows that exist; cannot fail.
void remote_control_hide_frame(const atrium::AppHandle& app);
// The tray tooltip and the enabled state of its "stop" item; cannot fail.
void remote_control_set_tray_active(const atrium::AppHandle& app, bool active);

}  // namespace app_lib::remote_control
