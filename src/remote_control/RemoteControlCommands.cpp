/*
 * Carries the page's remote-control commands to the input back end in RemoteControlState, and
 * shows a frame and tray state for a controlled screen. Moves and presses pass admit_remote_input
 * (enabled flag, back end, a rate window per kind) and record what is held in state.pressed.
 * Releases skip the enabled and rate checks and are sent only for inputs recorded as held.
 * remote_control_release_all empties that record and lets go of everything; end_remote_control
 * runs it and then clears the enabled flag. end_control_with_page_or_exit ties this to app exit
 * and to the relay window's page going away.
 */
#include "remote_control/RemoteControlCommands.h"

#include <utility>
#include <vector>

#include "atrium/Tray.h"
#include "lib/TrayMenu.h"
#include "remote_control/RemoteControlTrayItem.h"

namespace app_lib::remote_control {
namespace {

constexpr const char* kNotEnabledText = "удалённое управление не включено хостом";
constexpr const char* kNoInjectorText = "инъекция ввода недоступна на этой платформе";
constexpr const char* kRateLimitText = "превышен лимит частоты событий удалённого управления";
constexpr const char* kFrameFailedText = "не удалось создать окно рамки: ";
constexpr const char* kActiveTooltip = "Tavrix — экраном управляют удалённо";
// The window whose page relays the remote participant's input.
constexpr std::string_view kRelayWindow = "main";

Result<void> no_injector() {
    return platform::fail(kNoInjectorText);
}

// The button or key was recorded as held before; answers whether it was.
Result<bool> forget_held(RemoteControlState& state, bool button, const std::string& name,
                         std::optional<std::pair<std::int32_t, std::int32_t>> position) {
    // Only a button release passes a position, and it becomes the last pointer position; erase
    // returning more than zero means the input was recorded as held.
    return state.pressed.with_locked([&](PressedInputs& p) {
        if (position) std::tie(p.last_x, p.last_y) = *position;
        return (button ? p.buttons : p.keys).erase(name) > 0;
    });
}

}  // namespace

Result<InputInjector*> admit_remote_input(RemoteControlState& state, RateLimiter& limiter) {
    // The cheap refusals come first, so input refused for them never takes a slot in the rate
    // window.
    if (!state.enabled.load()) return platform::fail(kNotEnabledText);
    if (!state.injector) return platform::fail(kNoInjectorText);
    auto admitted = limiter.window.with_locked([&](RateWindow& w) {
        const auto now = state.clock.now();
        // A fixed window: it restarts at the first event kRateWindow or more after its start. With
        // limit 3, a fourth event inside one window fails. A clock reading before the start keeps
        // the window as it is.
        if (now >= w.start && now - w.start >= kRateWindow) w = RateWindow{now, 0};
        if (w.count >= limiter.limit) return false;
        ++w.count;
        return true;
    });
    // This error means the limiter's lock is poisoned, which is separate from being over the
    // limit.
    if (!admitted) return tl::unexpected(admitted.error());
    if (!*admitted) return platform::fail(kRateLimitText);
    return state.injector.get();
}

Result<void> remote_control_release_all(RemoteControlState& state) {
    // With no back end there is nothing to let go, and this counts as success.
    if (!state.injector) return {};
    // The back end stops first, whatever the record below says: what it still has queued would
    // otherwise go on being typed, and the releases below would queue behind it.
    auto stopped = state.injector->release_all();
    // The record is swapped out under the lock and the releases are sent after it is freed, so
    // presses recorded from now on start a fresh record.
    auto taken = state.pressed.with_locked([](PressedInputs& p) {
        PressedInputs out;
        out.buttons = std::exchange(p.buttons, {});
        out.keys = std::exchange(p.keys, {});
        out.last_x = p.last_x;
        out.last_y = p.last_y;
        return out;
    });
    if (!taken) return tl::unexpected(taken.error());
    // The back end's stop result comes first and then the first later error. Every release is
    // still attempted after a failure.
    Result<void> first = std::move(stopped);
    auto keep_first = [&](Result<void> r) {
        if (!r && first) first = std::move(r);
    };
    // Buttons are released at the last recorded pointer position.
    for (const auto& button : taken->buttons)
        keep_first(state.injector->mouse_button(button, false, taken->last_x, taken->last_y));
    for (const auto& code : taken->keys) keep_first(state.injector->key(code, false));
    // The keyboard map is given back after the key releases, which may use it.
    keep_first(state.injector->restore_keyboard_map());
    return first;
}

Result<void> remote_control_inject_mouse_move(std::int32_t x, std::int32_t y,
                                              RemoteControlState& state) {
    // Moves have their own limiter, so a stream of moves cannot use up the presses' budget.
    auto injector = admit_remote_input(state, state.move_limiter);
    if (!injector) return tl::unexpected(injector.error());
    auto recorded = state.pressed.with_locked([&](PressedInputs& p) {
        p.last_x = x;
        p.last_y = y;
    });
    if (!recorded) return recorded;
    return (*injector)->mouse_move(x, y);
}

Result<void> remote_control_inject_mouse_button(std::string button, bool pressed, std::int32_t x,
                                                std::int32_t y, RemoteControlState& state) {
    // Releases skip the enabled and rate checks, so a held input can still be let go after control
    // is disabled or the limit is reached.
    if (!pressed) {
        if (!state.injector) return no_injector();
        auto held = forget_held(state, /*button=*/true, button, std::pair(x, y));
        if (!held) return tl::unexpected(held.error());
        // An input not recorded as held, or already released by remote_control_release_all, sends
        // nothing and succeeds.
        if (!*held) return {};
        return state.injector->mouse_button(button, false, x, y);
    }
    auto injector = admit_remote_input(state, state.press_limiter);
    if (!injector) return tl::unexpected(injector.error());
    // The button is recorded before it is injected, so even a failed press stays in the record and
    // is released later by remote_control_release_all.
    auto recorded = state.pressed.with_locked([&](PressedInputs& p) {
        p.last_x = x;
        p.last_y = y;
        p.buttons.insert(button);
    });
    if (!recorded) return recorded;
    return (*injector)->mouse_button(button, true, x, y);
}

Result<void> remote_control_inject_key(std::string code, bool pressed,
                                       std::optional<std::string> key,
                                       std::optional<std::uint8_t> mods,
                                       std::optional<std::string> mode, RemoteControlState& state) {
    if (!pressed) {
        if (!state.injector) return no_injector();
        auto held = forget_held(state, /*button=*/false, code, std::nullopt);
        if (!held) return tl::unexpected(held.error());
        if (!*held) return {};
        return state.injector->key(code, false);
    }
    // The text is worked out before admission, but a typed press is still counted against the
    // press limiter.
    auto text = key_press_text(key_input_mode(mode), key, mods.value_or(0));
    auto injector = admit_remote_input(state, state.press_limiter);
    if (!injector) return tl::unexpected(injector.error());
    // Typed text is not recorded as held, so its later release finds nothing recorded and sends
    // nothing.
    if (text) return (*injector)->text(*text);
    auto recorded = state.pressed.with_locked([&](PressedInputs& p) { p.keys.insert(code); });
    if (!recorded) return recorded;
    return (*injector)->key(code, true);
}

void end_remote_control(RemoteControlState& state) {
    (void)remote_control_release_all(state);
    state.enabled.store(false);
}

void end_control_with_page_or_exit(const atrium::AppHandle& app) {
    // The handlers hold a weak pointer, so they do not keep the state alive and do nothing once it
    // is gone.
    std::weak_ptr<RemoteControlState> weak = app.try_state<RemoteControlState>();
    app.on_exit([weak](atrium::AppHandle&) {
        auto state = weak.lock();
        if (!state) return;
        end_remote_control(*state);
        // The process goes without destroying the injector: what typing took of the keyboard
        // map is given back now, or it would stay with the next program.
        if (state->injector) state->injector->finish_at_exit();
    });
    // Without a relay window, only app exit ends control.
    if (auto relay = app.get_webview_window(kRelayWindow)) {
        relay->on_window_event([weak](platform::WindowEvent& event) {
            // Control ends only when the relay page's document goes away or its window is
            // destroyed; other window events are ignored.
            if (event.kind != platform::WindowEventKind::DocumentGone &&
                event.kind != platform::WindowEventKind::Destroyed)
                return;
            if (auto state = weak.lock()) end_remote_control(*state);
        });
    }
}

// ---- Frame -----------------------------------------------------------------------------------

std::array<FrameSide, 4> frame_sides(std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height) {
    // Thickness is half the smaller side, held between 1 and 4: 1000x600 gives 4, 5x3 gives min(2,
    // 1) = 1, and 0x0 gives 1.
    const std::uint32_t t = std::min(std::max(std::min(width / 2, height / 2), 1u), 4u);
    const auto wrap = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
    // The sums are done unsigned and cast back, so overflow wraps instead of being undefined; x =
    // 100, width = 200, t = 4 puts the right side at 296.
    const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
    // Top, bottom, left and right. The left and right sides span the full height and overlap the
    // top and bottom at the corners.
    return {{
        {kFrameLabels[0], x, y, width, t},
        {kFrameLabels[1], x, wrap(uy + height - t), width, t},
        {kFrameLabels[2], x, y, t, height},
        {kFrameLabels[3], wrap(ux + width - t), y, t, height},
    }};
}

void remote_control_hide_frame(const atrium::AppHandle& app) {
    for (auto label : kFrameLabels)
        if (auto window = app.get_webview_window(label)) (void)window->destroy();
}

Result<void> remote_control_show_frame(const atrium::AppHandle& app, std::int32_t x, std::int32_t y,
                                       std::uint32_t width, std::uint32_t height) {
    // Any earlier frame is removed first, so showing it again replaces the frame instead of adding
    // windows.
    remote_control_hide_frame(app);
    for (const auto& side : frame_sides(x, y, width, height)) {
        atrium::WindowSettings settings;
        settings.label = std::string(side.label);
        settings.url = std::string(kFrameRoute);
        settings.title = std::string(kFrameTitle);
        settings.x = side.x;
        settings.y = side.y;
        settings.width = side.width;
        settings.height = side.height;
        settings.skip_taskbar = true;
        settings.shadow = false;
        settings.resizable = false;
        settings.decorations = false;
        settings.always_on_top = true;
        settings.always_on_bottom = false;
        settings.focus = false;
        auto window = atrium::AppHandle(app).create_window(settings);
        if (!window) {
            // The sides already made are removed, so a failure never leaves part of a frame on
            // screen.
            remote_control_hide_frame(app);
            return platform::fail(kFrameFailedText + window.error().text);
        }
        // The build placed the window in logical pixels; the side is in physical ones.
        const double scale = (*window)->scale_factor().value_or(1.0);
        (void)(*window)->set_position({side.x / scale, side.y / scale});
        (void)(*window)->set_size({side.width / scale, side.height / scale});
        (void)(*window)->set_ignore_cursor_events(true);
    }
    // Failures of the position, size and click-through calls are ignored; only a failed window
    // creation fails the frame.
    return {};
}

// ---- Tray ------------------------------------------------------------------------------------

void remote_control_set_tray_active(const atrium::AppHandle& app, bool active) {
    // A missing tray or tray item is skipped without error, and the tooltip and the item's enabled
    // state follow active.
    if (auto tray = app.tray_by_id(kTrayId))
        (void)tray->set_tooltip(active ? std::string(kActiveTooltip) : std::string(kTrayTooltip));
    if (auto holder = app.try_state<RemoteControlTrayItem>(); holder && holder->item)
        (void)holder->item->set_enabled(active);
}

}  // namespace app_lib::remote_control
