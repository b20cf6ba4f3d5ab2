// Key names of the X keyboard: accelerators' key names for grabs, and the XKB key names of the
// set-1 scan codes that input synthesis sends.
//
// The GDK key value (the X keysym) of a key as accelerators name it: a character, F1-F24, or
// Enter, Backspace, Delete, Tab, Escape, Space, Up, Down, Left, Right, Home, End, PageUp,
// PageDown, Insert, Plus, Minus. GDK_KEY_VoidSymbol or 0 when there is none. Any thread.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace platform::linux_x11 {

unsigned keyval_of(const std::string& key);

// A set-1 scan code (0x80 marks the E0 prefix) and the XKB name of its key, which is the same
// whatever key codes the server gives its keys.
struct ScanName {
    std::uint8_t scan;
    const char* name;
};
// Every scan code the client sends.
[[nodiscard]] std::span<const ScanName> scan_names();

// The scan codes' key codes on `display`'s keyboard, by XKB key name and alias; 0 where the
// keyboard has no such key. Any thread that owns `display`.
[[nodiscard]] std::array<KeyCode, 256> scan_code_table(Display* display);

}  // namespace platform::linux_x11
