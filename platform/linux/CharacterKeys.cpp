#include "CharacterKeys.h"

#include <algorithm>
#include <memory>

namespace platform::linux_x11 {

KeySym keysym_of(char32_t c) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x01000000 | c;
}

bool is_character_keysym(KeySym sym) {
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return true;
    return sym >= 0x01000100 && sym <= 0x0110FFFF;
}

bool holds_character(XkbDescPtr xkb, KeyCode code, KeySym sym) {
    if (code < xkb->min_key_code || code > xkb->max_key_code) return false;
    if (XkbKeyNumGroups(xkb, code) != 1 || XkbKeyKeyTypeIndex(xkb, code, 0) != XkbAlphabeticIndex)
        return false;
    if (!xkb->server || !(xkb->server->c_explicit[code] & XkbExplicitKeyType1Mask)) return false;
    const int width = XkbKeyGroupWidth(xkb, code, 0);
    const KeySym* syms = XkbKeySymsPtr(xkb, code);
    return width > 0 && std::all_of(syms, syms + width, [&](KeySym s) { return s == sym; });
}

bool put_characters(Display* display, const std::vector<std::pair<KeyCode, KeySym>>& keys) {
    if (keys.empty()) return true;
    std::unique_ptr<XkbDescRec, void (*)(XkbDescPtr)> xkb(
        XkbGetMap(display, XkbAllMapComponentsMask, XkbUseCoreKbd),
        [](XkbDescPtr d) { XkbFreeKeyboard(d, 0, True); });
    if (!xkb || !xkb->map || !xkb->server) return false;
    int first = 255, last = 0;
    XkbMapChangesRec changes{};
    for (const auto& [code, sym] : keys) {
        if (code < xkb->min_key_code || code > xkb->max_key_code) continue;
        first = std::min<int>(first, code);
        last = std::max<int>(last, code);
        if (sym == NoSymbol) {
            XkbChangeTypesOfKey(xkb.get(), code, 0, XkbGroup1Mask, nullptr, &changes);
            xkb->server->c_explicit[code] &= ~XkbExplicitKeyTypesMask;
            continue;
        }
        int type = XkbAlphabeticIndex;
        if (XkbChangeTypesOfKey(xkb.get(), code, 1, XkbGroup1Mask, &type, &changes) != Success)
            continue;
        const int width = XkbKeyGroupWidth(xkb.get(), code, 0);
        KeySym* syms = XkbResizeKeySyms(xkb.get(), code, width);
        if (!syms) continue;
        std::fill(syms, syms + width, sym);
        xkb->server->c_explicit[code] |= XkbExplicitKeyType1Mask;
    }
    if (first > last) return true;
    changes.changed = XkbKeySymsMask | XkbExplicitComponentsMask;
    changes.first_key_sym = changes.first_key_explicit = static_cast<KeyCode>(first);
    changes.num_key_syms = changes.num_key_explicit = static_cast<unsigned char>(last - first + 1);
    return XkbChangeMap(display, xkb.get(), &changes);
}

}  // namespace platform::linux_x11
