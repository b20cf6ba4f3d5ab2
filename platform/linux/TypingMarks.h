// Internal to the input back end: the marks on the display of what an input synthesizer has
// taken of it, the key codes it holds for characters (with the character each one types, or
// none yet) and the keys and buttons it holds down. A process that ends where no handler runs
// (SIGKILL, SIGABRT, SIGQUIT) cannot give them back, and the keyboard would stay changed, and
// keys down, for every program after it; the marks let the other synthesizers on the display
// take them back, and keep each one off the key codes the others hold.
//
// Each synthesizer has a name of its own ("_TAVRIX_TYPING_" and 16 random hex digits): the
// server keeps a selection of that name owned by a window of the synthesizer's connection as
// long as the connection lives (and drops the ownership however the client goes), and the root
// window holds the marks in a property of that name (pairs of 32-bit values: kind << 8 | key
// code or button, and the key symbol put on a key code or the owner window).
//
// Anyone may write a root property, so what a mark says is checked before anything is taken
// back: a key code is cleared only while it holds exactly a character in the pattern the
// synthesizer writes (CharacterKeys.h), never a key of the layout; a held key is let go of
// only for a mark that named its owner and every one of whose key codes checked out, and for a
// synthesizer seen running, only a key it was seen holding while it ran.
//
// Threads: each instance is used by one synthesizer under its lock, on its connection.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "X11Capture.h"

namespace platform::linux_x11 {

struct Marks {
    std::set<std::pair<KeyCode, KeySym>> mapped;  // key codes held; NoSymbol: none typed yet
    std::set<KeyCode> keys;                       // keys held down
    std::set<unsigned> buttons;                   // pointer buttons held down
    friend bool operator==(const Marks&, const Marks&) = default;
};

// What a look at the display found of the other synthesizers that run.
struct Others {
    std::size_t running = 0;
    std::set<KeyCode> codes;  // the key codes they hold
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

    // With the server grabbed by the caller: takes back what synthesizers that are gone left
    // (see above) and answers what the running ones hold. A few round trips.
    Others look_around(XConnection& x);
    // Whether a synthesizer seen running at the last look has gone since: one round trip each.
    [[nodiscard]] bool one_has_gone(XConnection& x) const;
    // Whether a change of the root window's property `atom` (own() asks for them) is the mark of
    // a synthesizer not seen at the last look. A round trip the first time an atom is seen.
    [[nodiscard]] bool is_newcomer(XConnection& x, Atom atom);

  private:
    std::string name_;
    Atom atom_ = None;
    Window owner_ = None;
    std::optional<Marks> written_;        // none: unknown, written at the next write
    std::map<Atom, Marks> seen_running_;  // the others' marks as last seen while they ran
    std::map<Atom, bool> is_mark_;        // root properties seen changing: a mark's name?
};

}  // namespace platform::linux_x11
