// Internal to the input back end: the marks on the display of what an input synthesizer has
// taken of it, the key codes it has put characters on and the keys and buttons it holds down.
// A process that ends where no handler runs (SIGKILL, SIGABRT, SIGQUIT) cannot give them back,
// and the keyboard would stay changed, and keys down, for every program after it; the marks let
// the next synthesizer on the display take them back, and leave alone those of one that runs.
//
// Each synthesizer has a name of its own ("_TAVRIX_TYPING_" and 16 random hex digits): the
// server keeps a selection of that name owned by a window of the synthesizer's connection as
// long as the connection lives (and drops the ownership however the client goes), and the root
// window holds the marks in a property of that name (pairs of 32-bit values: kind << 8 | key
// code or button, and the key symbol put on a key code).
//
// Threads: each instance is used by one synthesizer under its lock, on its connection.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "X11Capture.h"

namespace platform::linux_x11 {

struct Marks {
    std::set<std::pair<KeyCode, KeySym>> mapped;  // key codes that type a character of ours
    std::set<KeyCode> keys;                       // keys held down
    std::set<unsigned> buttons;                   // pointer buttons held down
    friend bool operator==(const Marks&, const Marks&) = default;
};

class TypingMarks {
  public:
    TypingMarks();  // picks the name

    // Owns the name through `x`: at the start, and again on each new connection. The marks are
    // written anew by the next write.
    void own(XConnection& x);
    // Writes `marks` unless they are what was written last; none removes the property.
    void write(XConnection& x, const Marks& marks);
    // What was written last (nothing before the first write).
    [[nodiscard]] Marks written() const { return written_.value_or(Marks{}); }

    // Takes back what synthesizers that are gone left marked: a key code that still types the
    // character they put on it, and nothing else, is cleared; their keys and buttons are let
    // go of, unless a synthesizer that runs holds the same. The server is grabbed meanwhile
    // (a few round trips), so that two synthesizers starting at once cannot clear a key code
    // that one of them has just given a character again.
    void reclaim_from_the_gone(XConnection& x);

  private:
    std::string name_;
    Atom atom_ = None;
    std::optional<Marks> written_;  // none: unknown, written at the next write
};

}  // namespace platform::linux_x11
