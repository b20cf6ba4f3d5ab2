// Internal to the input back end: characters on spare key codes. A character goes on a key as
// the synthesizer always writes it, so that what a mark names can be checked against the key:
// one group of the canonical ALPHABETIC type (set explicitly, so the server keeps it) with the
// character's symbol on both levels, whatever Shift does. Keys are written through XKB in one
// request for any number of key codes, so that the other clients read the map once for all.
//
// Threads: any thread that owns the display connection.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <utility>
#include <vector>

namespace platform::linux_x11 {

// The key symbol of a Unicode character.
[[nodiscard]] KeySym keysym_of(char32_t c);
// Whether `sym` is one keysym_of answers for some character (never a function key's symbol,
// such as Escape, Return, the arrows or a modifier).
[[nodiscard]] bool is_character_keysym(KeySym sym);

// Whether key code `code` of `xkb` (key symbols, types and explicit components read) holds
// `sym` exactly as put_characters writes it.
[[nodiscard]] bool holds_character(XkbDescPtr xkb, KeyCode code, KeySym sym);

// Puts each (key code, symbol) on the keyboard in one request; NoSymbol clears the key code.
// The caller grabs the server when other clients may write the same key codes meanwhile.
// Answers false when the map cannot be read.
bool put_characters(Display* display, const std::vector<std::pair<KeyCode, KeySym>>& keys);

}  // namespace platform::linux_x11
