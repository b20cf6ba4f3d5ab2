// Key combinations that reach the client whichever window has the keyboard focus. The Linux
// back end grabs them on the X root window, whatever the state of Caps Lock and Num Lock.
//
// Threads: create, grab, ungrab and destroy on the main-loop thread; the handler runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Result.h"
#include "platform/WebView.h"

namespace platform {

enum class HotkeyState { Pressed, Released };

class GlobalHotkeys {
  public:
    // Called for each press and release of a grabbed combination, with its grab id.
    using Handler = std::function<void(std::uint32_t id, HotkeyState state)>;

    // Releases every grab.
    virtual ~GlobalHotkeys() = default;

    // Grabs `accelerator` and answers its id. Fails when the key is not on the keyboard or
    // another program holds the combination; nothing stays grabbed then.
    [[nodiscard]] virtual Result<std::uint32_t> grab(const Accelerator& accelerator) = 0;
    // Releases one grab; an unknown id is ignored.
    virtual void ungrab(std::uint32_t id) = 0;
};

// Fails when the desktop offers no key grabs (no X display).
[[nodiscard]] Result<std::unique_ptr<GlobalHotkeys>> make_global_hotkeys(
    GlobalHotkeys::Handler handler);

}  // namespace platform
