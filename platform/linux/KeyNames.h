// The GDK key value (the X keysym) of a key as accelerators name it: a character, F1-F24, or
// Enter, Backspace, Delete, Tab, Escape, Space, Up, Down, Left, Right, Home, End, PageUp,
// PageDown, Insert, Plus, Minus. GDK_KEY_VoidSymbol or 0 when there is none. Any thread.
#pragma once

#include <string>

namespace platform::linux_x11 {

unsigned keyval_of(const std::string& key);

}  // namespace platform::linux_x11
