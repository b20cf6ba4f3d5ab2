#include "TypingMarks.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "CharacterKeys.h"

namespace platform::linux_x11 {
namespace {

constexpr std::string_view kNamePrefix = "_TAVRIX_TYPING_";
// The kinds of mark, in the bits above the key code or button.
enum MarkKind : unsigned long { kMapped = 0, kHeldKey = 1, kHeldButton = 2, kOwner = 3 };

std::vector<unsigned long> encode(const Marks& marks, Window owner) {
    std::vector<unsigned long> out;
    if (owner != None) out.insert(out.end(), {kOwner << 8, owner});
    for (const auto& [code, sym] : marks.mapped) out.insert(out.end(), {kMapped << 8 | code, sym});
    for (KeyCode key : marks.keys) out.insert(out.end(), {kHeldKey << 8 | key, 0});
    for (unsigned button : marks.buttons) out.insert(out.end(), {kHeldButton << 8 | button, 0});
    return out;
}

// A mark as read, with the owner it names (None when it names none).
struct ReadMark {
    Marks marks;
    Window owner = None;
};

ReadMark decode(const std::vector<unsigned long>& values) {
    ReadMark out;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        const unsigned long what = values[i] & 0xFF;
        switch (values[i] >> 8) {
            case kMapped:
                out.marks.mapped.emplace(static_cast<KeyCode>(what), values[i + 1]);
                break;
            case kHeldKey:
                out.marks.keys.insert(static_cast<KeyCode>(what));
                break;
            case kHeldButton:
                out.marks.buttons.insert(static_cast<unsigned>(what));
                break;
            case kOwner:
                out.owner = values[i + 1];
                break;
            default:
                break;
        }
    }
    return out;
}

// The key codes of the modifiers (Shift, Control, Caps Lock...): never a character's.
std::set<KeyCode> modifier_codes(Display* display) {
    std::set<KeyCode> out;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return out;
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
        if (map->modifiermap[i] != 0) out.insert(map->modifiermap[i]);
    XFreeModifiermap(map);
    return out;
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
    owner_ = XCreateWindow(display, x.root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                           CWOverrideRedirect, &attributes);
    XSetSelectionOwner(display, atom_, owner_, CurrentTime);
    XSelectInput(display, x.root(), PropertyChangeMask);
    written_.reset();
}

void TypingMarks::write(XConnection& x, const Marks& marks) {
    if (atom_ == None || written_ == marks) return;
    if (marks == Marks{}) {
        XDeleteProperty(x.display(), x.root(), atom_);
    } else {
        const auto values = encode(marks, owner_);
        // Format-32 data goes as an array of long, whatever the size of long.
        XChangeProperty(x.display(), x.root(), atom_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
    }
    written_ = marks;
}

Others TypingMarks::look_around(XConnection& x) {
    Display* display = x.display();
    int count = 0;
    std::unique_ptr<Atom, int (*)(void*)> properties(XListProperties(display, x.root(), &count),
                                                     XFree);
    std::vector<char*> names(static_cast<std::size_t>(count), nullptr);
    if (count > 0 && !XGetAtomNames(display, properties.get(), count, names.data()))
        std::fill(names.begin(), names.end(), nullptr);
    Others others;
    std::map<Atom, Marks> running;
    std::vector<std::pair<Atom, ReadMark>> gone;
    for (int i = 0; i < count; ++i) {
        const Atom atom = properties.get()[i];
        const bool ours = names[i] && std::string_view(names[i]).starts_with(kNamePrefix);
        if (names[i]) XFree(names[i]);
        if (!ours || atom == atom_) continue;
        const auto values = read_cardinals(x, x.root(), atom, XA_CARDINAL);
        ReadMark mark = decode(values.value_or(std::vector<unsigned long>{}));
        if (XGetSelectionOwner(display, atom) != None) {
            ++others.running;
            for (const auto& [code, sym] : mark.marks.mapped) others.codes.insert(code);
            running.emplace(atom, std::move(mark.marks));
        } else {
            gone.emplace_back(atom, std::move(mark));
        }
    }
    Marks held_by_running;
    for (const auto& [atom, marks] : running) {
        held_by_running.keys.insert(marks.keys.begin(), marks.keys.end());
        held_by_running.buttons.insert(marks.buttons.begin(), marks.buttons.end());
    }

    std::unique_ptr<XkbDescRec, void (*)(XkbDescPtr)> xkb(
        gone.empty()
            ? nullptr
            : XkbGetMap(display, XkbKeySymsMask | XkbKeyTypesMask | XkbExplicitComponentsMask,
                        XkbUseCoreKbd),
        [](XkbDescPtr d) { XkbFreeKeyboard(d, 0, True); });
    const auto modifiers = gone.empty() ? std::set<KeyCode>{} : modifier_codes(display);
    char down[32] = {};
    if (!gone.empty()) XQueryKeymap(display, down);
    std::vector<std::pair<KeyCode, KeySym>> to_clear;
    std::set<KeyCode> to_release;
    std::set<unsigned> buttons_to_release;
    for (const auto& [atom, mark] : gone) {
        // A key code is the gone one's while it holds exactly the character it put there; a
        // key code that holds anything else (a key of the layout above all) is left alone.
        bool every_code_checks_out = mark.owner != None;
        for (const auto& [code, sym] : mark.marks.mapped) {
            if (sym == NoSymbol || others.codes.contains(code)) continue;
            const bool its_own = xkb && is_character_keysym(sym) && !modifiers.contains(code) &&
                                 holds_character(xkb.get(), code, sym);
            if (its_own)
                to_clear.emplace_back(code, NoSymbol);
            else if (!xkb || XkbKeyNumGroups(xkb.get(), code) != 0)
                every_code_checks_out = false;  // not a key code it could have written
        }
        // What it held: only what it was seen holding while it ran, or, gone before this one
        // looked, what a mark that checks out names.
        const auto seen = seen_running_.find(atom);
        const Marks* trusted = seen != seen_running_.end() ? &seen->second
                               : every_code_checks_out     ? &mark.marks
                                                           : nullptr;
        if (trusted) {
            for (KeyCode key : mark.marks.keys)
                if (trusted->keys.contains(key) && !held_by_running.keys.contains(key) &&
                    (down[key / 8] & (1 << (key % 8))))
                    to_release.insert(key);
            for (unsigned button : mark.marks.buttons)
                if (trusted->buttons.contains(button) && !held_by_running.buttons.contains(button))
                    buttons_to_release.insert(button);
        }
        XDeleteProperty(display, x.root(), atom);
    }
    put_characters(display, to_clear);
    for (unsigned button : buttons_to_release)
        XTestFakeButtonEvent(display, button, False, CurrentTime);
    for (KeyCode key : to_release) XTestFakeKeyEvent(display, key, False, CurrentTime);
    seen_running_ = std::move(running);
    return others;
}

bool TypingMarks::one_has_gone(XConnection& x) const {
    return std::any_of(seen_running_.begin(), seen_running_.end(), [&](const auto& seen) {
        return XGetSelectionOwner(x.display(), seen.first) == None;
    });
}

bool TypingMarks::is_newcomer(XConnection& x, Atom atom) {
    auto known = is_mark_.find(atom);
    if (known == is_mark_.end()) {
        char* name = XGetAtomName(x.display(), atom);
        const bool mark = name && std::string_view(name).starts_with(kNamePrefix);
        if (name) XFree(name);
        known = is_mark_.emplace(atom, mark).first;
    }
    return known->second && atom != atom_ && !seen_running_.contains(atom);
}

}  // namespace platform::linux_x11
