// Synthesised pointer and keyboard input on the local desktop, the back end of remote control.
//
// Threads: the factory and input_backend_name() may be called from any thread. An
// InputSynthesizer may be used from any thread and keeps its calls in the order they come. A
// call reaches the display before it returns, unless typing that waits for a free key is still
// under way: then the call queues behind that typing and answers success at once (its failure,
// if any, is logged), so that no caller ever waits for a key to come free.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/Result.h"

namespace platform {

enum class PointerButton { Left, Middle, Right, Back, Forward };
enum class ScrollAxis { Vertical, Horizontal };

// Whether a key or button goes down or up.
enum class Press { Down, Up };

class InputSynthesizer {
  public:
    // Drops what is still queued, lets go of every key and button this instance still holds
    // down and gives back what typing took of the keyboard map; may block for a moment (at most
    // a second) while receivers read the characters typed last.
    virtual ~InputSynthesizer() = default;

    // Moves the pointer to (x, y), physical pixels of the whole desktop.
    [[nodiscard]] virtual Result<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
    [[nodiscard]] virtual Result<void> button(PointerButton button, Press press) = 0;
    // Turns the wheel by whole steps: positive scrolls down (vertical) or right (horizontal).
    [[nodiscard]] virtual Result<void> scroll(ScrollAxis axis, std::int32_t steps) = 0;
    // A key by its set-1 keyboard scan code; keys with the E0 prefix are 0x80 | the low byte.
    [[nodiscard]] virtual Result<void> scan_code(std::uint8_t code, Press press) = 0;
    // The key that produces `c` on the current keyboard map; fails when no key does.
    [[nodiscard]] virtual Result<void> character_key(char32_t c, Press press) = 0;
    [[nodiscard]] virtual Result<void> pause_key(Press press) = 0;
    // Types UTF-8 `text` character by character, whatever the keyboard map holds. Never waits:
    // when more new characters come than the back end can keep for their receivers to read, the
    // rest is typed in order as keys come free, and the calls after it queue behind it.
    [[nodiscard]] virtual Result<void> type_text(std::string_view text) = 0;
    // Typing has ended: gives back what it took of the keyboard map, once what is queued has been
    // sent and the receivers have had time to read the characters typed last. Does not block.
    [[nodiscard]] virtual Result<void> restore_keyboard_map() = 0;
    // Control is stopped: drops at once every call still queued (the rest of a text being typed
    // among them), lets go of every key and button this instance holds, and gives back what
    // typing took of the keyboard map as restore_keyboard_map does. Never refused for the length
    // of the queue; the calls after it are sent at once again. Does not block.
    [[nodiscard]] virtual Result<void> release_all() = 0;
    // The process is ending: drops what is still queued, lets go of everything held and gives
    // back the keyboard map now, waiting only briefly (a quarter of a second at most) for the
    // receivers of the characters typed last. Later calls fail. Blocks; any thread.
    virtual void finish_at_exit() = 0;
};

// The name of the input back end, as its errors name it ("XTest" on Linux).
[[nodiscard]] std::string_view input_backend_name();

// Opens the input back end, taking back on the way what the back end of a process that ended
// without giving it back (a crash) left taken of the desktop (characters' keys, keys and buttons
// held); what one that still runs holds stays its own. Fails with the back end's own
// description when this build or this desktop cannot synthesise input.
[[nodiscard]] Result<std::unique_ptr<InputSynthesizer>> make_input_synthesizer();

}  // namespace platform
