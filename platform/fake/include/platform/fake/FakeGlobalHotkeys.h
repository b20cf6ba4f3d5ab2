// What the fake back end's global hotkeys hold: every grab made and not yet released, in the
// order made, as "Ctrl+Alt+Super+Shift+Key" (the modifiers present). Any thread.
#pragma once

#include <string>
#include <vector>

namespace platform::fake {

[[nodiscard]] std::vector<std::string> held_hotkeys();

}  // namespace platform::fake
