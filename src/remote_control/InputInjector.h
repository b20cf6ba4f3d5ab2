// The input back end of remote control: injects a remote participant's pointer and keyboard
// input into the local desktop, and the rules that turn the page's key events into keys.
//
// Threads: every operation may be called from any thread; NativeInputInjector sends its events
// one at a time under its own lock, in the order callers take it, and never waits for its back
// end to free a key: typing that must wait goes on in order on the back end's own thread, and
// the events after it follow it there (see platform/InputSynthesis.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/InputSynthesis.h"
#include "platform/Result.h"
#include "remote_control/PoisonLocked.h"

namespace app_lib::remote_control {

using platform::Result;

// What remote control holds as its input back end.
class InputInjector {
  public:
    virtual ~InputInjector() = default;
    // Moves the pointer to (x, y), physical pixels of the desktop.
    [[nodiscard]] virtual Result<void> mouse_move(std::int32_t x, std::int32_t y) = 0;
    // Moves to (x, y), then presses or releases "left", "middle", "right", "back" or "forward".
    [[nodiscard]] virtual Result<void> mouse_button(const std::string& button, bool pressed,
                                                    std::int32_t x, std::int32_t y) = 0;
    // Scrolls by whole wheel steps of delta y, then delta x; deltas below 1 inject nothing.
    [[nodiscard]] virtual Result<void> scroll(double delta_x, double delta_y) = 0;
    // Presses or releases the key of a DOM key code ("KeyA", "ArrowUp", ...).
    [[nodiscard]] virtual Result<void> key(const std::string& code, bool pressed) = 0;
    // Types the text as characters, whatever keys the keyboard map has for them.
    [[nodiscard]] virtual Result<void> text(const std::string& text) = 0;
    // Typing has ended: gives back what it took of the keyboard map (in time for the receivers
    // to read what was typed last).
    [[nodiscard]] virtual Result<void> restore_keyboard_map() = 0;
    // Control is stopped: drops at once what the back end still has queued, lets go of every key
    // and button it holds and gives back the keyboard map as restore_keyboard_map does; never
    // refused for the length of the queue.
    [[nodiscard]] virtual Result<void> release_all() = 0;
    // The client is ending: lets go of everything held and gives back the keyboard map now,
    // dropping typing still under way. Blocks briefly (a quarter of a second at most for the
    // readers of the characters typed last); input after it fails.
    virtual void finish_at_exit() = 0;
};

// How a key press may be typed: "physical" and "char" exactly, anything else is Auto.
enum class KeyInputMode { Auto, Char, Physical };
[[nodiscard]] KeyInputMode key_input_mode(const std::optional<std::string>& mode);

// The key a DOM key code presses: a set-1 scan code (0x80 | low byte for E0 keys), the key of
// a character on the current keyboard map, or Pause.
struct ScanCode {
    std::uint8_t value;
    friend bool operator==(const ScanCode&, const ScanCode&) = default;
};
struct Character {
    char32_t value;
    friend bool operator==(const Character&, const Character&) = default;
};
struct PauseKey {
    friend bool operator==(const PauseKey&, const PauseKey&) = default;
};
using MappedKey = std::variant<ScanCode, Character, PauseKey>;

[[nodiscard]] std::optional<MappedKey> dom_code_to_key(std::string_view code);

// The page's modifier bits.
inline constexpr std::uint8_t kModCtrl = 1, kModAlt = 2, kModMeta = 4, kModShift = 8;

// The text a key press is typed as, or none when it goes by its code.
[[nodiscard]] std::optional<std::string> key_press_text(KeyInputMode mode,
                                                        const std::optional<std::string>& key,
                                                        std::uint8_t mods);

// The input back end of this platform (XTest on Linux).
class NativeInputInjector final : public InputInjector {
  public:
    // Opens the back end with its default settings. Any thread. Fails with
    // "не удалось инициализировать {backend}: {description}".
    [[nodiscard]] static Result<std::unique_ptr<NativeInputInjector>> create();

    explicit NativeInputInjector(std::unique_ptr<platform::InputSynthesizer> synthesizer);

    [[nodiscard]] Result<void> mouse_move(std::int32_t x, std::int32_t y) override;
    [[nodiscard]] Result<void> mouse_button(const std::string& button, bool pressed, std::int32_t x,
                                            std::int32_t y) override;
    [[nodiscard]] Result<void> scroll(double delta_x, double delta_y) override;
    [[nodiscard]] Result<void> key(const std::string& code, bool pressed) override;
    [[nodiscard]] Result<void> text(const std::string& text) override;
    [[nodiscard]] Result<void> restore_keyboard_map() override;
    [[nodiscard]] Result<void> release_all() override;
    void finish_at_exit() override;

  private:
    // Runs fn with the back end under the injector's lock ("{backend} mutex poisoned" when an
    // earlier call ended abnormally).
    template <typename Fn>
    Result<void> with_backend(Fn&& fn);

    PoisonLocked<std::unique_ptr<platform::InputSynthesizer>> synthesizer_;
};

}  // namespace app_lib::remote_control
