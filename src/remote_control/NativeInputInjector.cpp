/*
 * Implements NativeInputInjector over a platform InputSynthesizer held in a PoisonLocked. Each
 * operation first converts its arguments without the lock: button names, DOM key codes through
 * dom_code_to_key, and wheel deltas to steps. Only then does it run its synthesizer calls in one
 * with_backend call, so the calls of one operation go out together and operations from different
 * threads never interleave. Argument errors fail with their own text before the lock is taken,
 * while back-end failures and a poisoned lock are answered unchanged.
 */
#include <fmt/format.h>

#include <cmath>

#include "remote_control/InputInjector.h"

namespace app_lib::remote_control {
namespace {

using platform::InputSynthesizer;
using platform::Press;

// Names must match exactly, case included; any other name makes mouse_button fail before the lock
// is taken.
std::optional<platform::PointerButton> button_of(std::string_view name) {
    using platform::PointerButton;
    if (name == "left") return PointerButton::Left;
    if (name == "middle") return PointerButton::Middle;
    if (name == "right") return PointerButton::Right;
    if (name == "back") return PointerButton::Back;
    if (name == "forward") return PointerButton::Forward;
    return std::nullopt;
}

Press press_of(bool pressed) {
    return pressed ? Press::Down : Press::Up;
}

// The whole wheel steps of a delta: none below one step in size or for a delta that is not a
// number; at most the range of a signed 32-bit value.
std::optional<std::int32_t> wheel_steps(double delta) {
    // The negated comparison also catches NaN, for which every comparison is false; a delta of 0.9
    // or -0.5 gives none.
    if (!(std::fabs(delta) >= 1.0)) return std::nullopt;
    // Clamping before the cast keeps it in range, and trunc drops the fraction toward zero: -2.7
    // gives -2, and 3e10 or infinity gives 2147483647.
    return static_cast<std::int32_t>(std::trunc(std::clamp(delta, -2147483648.0, 2147483647.0)));
}

}  // namespace

Result<std::unique_ptr<NativeInputInjector>> NativeInputInjector::create() {
    auto synthesizer = platform::make_input_synthesizer();
    if (!synthesizer)
        return platform::fail(fmt::format("не удалось инициализировать {}: {}",
                                          platform::input_backend_name(),
                                          synthesizer.error().text));
    return std::make_unique<NativeInputInjector>(std::move(*synthesizer));
}

// The poisoned text is built once, with the back end's name, and is the text of every call after
// an exception under the lock.
NativeInputInjector::NativeInputInjector(std::unique_ptr<InputSynthesizer> synthesizer)
    : synthesizer_(fmt::format("{} mutex poisoned", platform::input_backend_name()),
                   std::move(synthesizer)) {}

template <typename Fn>
Result<void> NativeInputInjector::with_backend(Fn&& fn) {
    // with_locked answers a nested result: the outer error means a poisoned lock and the inner one
    // is the synthesizer's own. Both are flattened into one Result<void>.
    auto result = synthesizer_.with_locked(
        [&](std::unique_ptr<InputSynthesizer>& s) -> Result<void> { return fn(*s); });
    if (!result) return tl::unexpected(result.error());
    return *result;
}

Result<void> NativeInputInjector::mouse_move(std::int32_t x, std::int32_t y) {
    return with_backend([&](InputSynthesizer& s) { return s.move_pointer(x, y); });
}

Result<void> NativeInputInjector::mouse_button(const std::string& button, bool pressed,
                                               std::int32_t x, std::int32_t y) {
    auto which = button_of(button);
    if (!which) return platform::fail("неизвестная кнопка мыши: " + button);
    return with_backend([&](InputSynthesizer& s) -> Result<void> {
        // The button is not pressed or released when the move fails, so it never acts at a stale
        // position.
        if (auto moved = s.move_pointer(x, y); !moved) return moved;
        return s.button(*which, press_of(pressed));
    });
}

Result<void> NativeInputInjector::scroll(double delta_x, double delta_y) {
    return with_backend([&](InputSynthesizer& s) -> Result<void> {
        // Vertical goes before horizontal, and a vertical failure skips the horizontal scroll.
        // When both deltas are below one step, this succeeds with nothing injected.
        if (auto steps = wheel_steps(delta_y))
            if (auto scrolled = s.scroll(platform::ScrollAxis::Vertical, *steps); !scrolled)
                return scrolled;
        if (auto steps = wheel_steps(delta_x))
            return s.scroll(platform::ScrollAxis::Horizontal, *steps);
        return {};
    });
}

Result<void> NativeInputInjector::key(const std::string& code, bool pressed) {
    auto mapped = dom_code_to_key(code);
    // Unmapped codes fail with the code in the text, and the back end is not touched.
    if (!mapped) return platform::fail("нет маппинга для клавиши: " + code);
    const Press press = press_of(pressed);
    return with_backend([&](InputSynthesizer& s) -> Result<void> {
        if (auto* scan = std::get_if<ScanCode>(&*mapped)) return s.scan_code(scan->value, press);
        if (auto* c = std::get_if<Character>(&*mapped)) return s.character_key(c->value, press);
        // PauseKey is the only remaining alternative of MappedKey.
        return s.pause_key(press);
    });
}

Result<void> NativeInputInjector::text(const std::string& text) {
    return with_backend([&](InputSynthesizer& s) { return s.type_text(text); });
}

Result<void> NativeInputInjector::restore_keyboard_map() {
    return with_backend([](InputSynthesizer& s) { return s.restore_keyboard_map(); });
}

Result<void> NativeInputInjector::release_all() {
    return with_backend([](InputSynthesizer& s) { return s.release_all(); });
}

void NativeInputInjector::finish_at_exit() {
    (void)with_backend([](InputSynthesizer& s) -> Result<void> {
        s.finish_at_exit();
        return {};
    });
}

}  // namespace app_lib::remote_control
