#include "TypingMarks.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

namespace platform::linux_x11 {
namespace {

constexpr std::string_view kNamePrefix = "_TAVRIX_TYPING_";
// The kinds of mark, in the bits above the key code or button.
enum MarkKind : unsigned long { kMapped = 0, kHeldKey = 1, kHeldButton = 2 };

std::vector<unsigned long> encode(const Marks& marks) {
    std::vector<unsigned long> out;
    for (const auto& [code, sym] : marks.mapped) out.insert(out.end(), {kMapped << 8 | code, sym});
    for (KeyCode key : marks.keys) out.insert(out.end(), {kHeldKey << 8 | key, 0});
    for (unsigned button : marks.buttons) out.insert(out.end(), {kHeldButton << 8 | button, 0});
    return out;
}

Marks decode(const std::vector<unsigned long>& values) {
    Marks marks;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        const unsigned long what = values[i] & 0xFF;
        switch (values[i] >> 8) {
            case kMapped:
                marks.mapped.emplace(static_cast<KeyCode>(what), values[i + 1]);
                break;
            case kHeldKey:
                marks.keys.insert(static_cast<KeyCode>(what));
                break;
            case kHeldButton:
                marks.buttons.insert(static_cast<unsigned>(what));
                break;
            default:
                break;
        }
    }
    return marks;
}

// Clears each of `codes` whose symbols are still the one put on it and no other (the server
// shows it at every level and group of the key).
void clear_left_characters(Display* display, const std::set<std::pair<KeyCode, KeySym>>& codes) {
    if (codes.empty()) return;
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                      max_code - min_code + 1, &per_code);
    if (!map) return;
    for (const auto& [code, sym] : codes) {
        if (code < min_code || code > max_code || sym == NoSymbol) continue;
        const KeySym* syms = map + (code - min_code) * per_code;
        if (syms[0] != sym || !std::all_of(syms, syms + per_code,
                                           [&](KeySym s) { return s == sym || s == NoSymbol; }))
            continue;
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display, code, 2, none, 1);
    }
    XFree(map);
}

}  // namespace

TypingMarks::TypingMarks() {
    std::random_device random;
    const std::uint64_t token = (std::uint64_t{random()} << 32) ^ random();
    name_ = fmt::format("{}{:016X}", kNamePrefix, token);
}

void TypingMarks::own(XConnection& x) {
    Display* display = x.display();
    atom_ = x.atom(name_.c_str());
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window owner = XCreateWindow(display, x.root(), -1, -1, 1, 1, 0, 0, InputOnly,
                                       CopyFromParent, CWOverrideRedirect, &attributes);
    XSetSelectionOwner(display, atom_, owner, CurrentTime);
    written_.reset();
}

void TypingMarks::write(XConnection& x, const Marks& marks) {
    if (atom_ == None || written_ == marks) return;
    const auto values = encode(marks);
    if (values.empty()) {
        XDeleteProperty(x.display(), x.root(), atom_);
    } else {
        // Format-32 data goes as an array of long, whatever the size of long.
        XChangeProperty(x.display(), x.root(), atom_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
    }
    written_ = marks;
}

void TypingMarks::reclaim_from_the_gone(XConnection& x) {
    Display* display = x.display();
    XGrabServer(display);
    int count = 0;
    std::unique_ptr<Atom, int (*)(void*)> properties(XListProperties(display, x.root(), &count),
                                                     XFree);
    std::vector<char*> names(static_cast<std::size_t>(count), nullptr);
    if (count > 0 && !XGetAtomNames(display, properties.get(), count, names.data()))
        std::fill(names.begin(), names.end(), nullptr);
    Marks gone, running;
    for (int i = 0; i < count; ++i) {
        const Atom atom = properties.get()[i];
        const bool ours = names[i] && std::string_view(names[i]).starts_with(kNamePrefix);
        if (names[i]) XFree(names[i]);
        if (!ours || atom == atom_) continue;
        const auto values = read_cardinals(x, x.root(), atom, XA_CARDINAL);
        const Marks marks = decode(values.value_or(std::vector<unsigned long>{}));
        const bool alive = XGetSelectionOwner(display, atom) != None;
        Marks& into = alive ? running : gone;
        into.mapped.insert(marks.mapped.begin(), marks.mapped.end());
        into.keys.insert(marks.keys.begin(), marks.keys.end());
        into.buttons.insert(marks.buttons.begin(), marks.buttons.end());
        if (!alive) XDeleteProperty(display, x.root(), atom);
    }
    std::erase_if(gone.mapped, [&](const auto& m) {
        return std::any_of(running.mapped.begin(), running.mapped.end(),
                           [&](const auto& r) { return r.first == m.first; });
    });
    clear_left_characters(display, gone.mapped);
    XUngrabServer(display);
    for (unsigned button : gone.buttons)
        if (!running.buttons.contains(button))
            XTestFakeButtonEvent(display, button, False, CurrentTime);
    for (KeyCode key : gone.keys)
        if (!running.keys.contains(key)) XTestFakeKeyEvent(display, key, False, CurrentTime);
    XFlush(display);
}

}  // namespace platform::linux_x11
