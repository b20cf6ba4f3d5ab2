// DOM key codes to keys, and whether a key press is typed as text.
#include <algorithm>
#include <array>
#include <utility>

#include "remote_control/InputInjector.h"

namespace app_lib::remote_control {
namespace {

// DOM codes with a fixed key (E0 keys as 0x80 | the low byte of their scan code).
constexpr std::pair<std::string_view, std::uint8_t> kScanCodes[] = {
    // Letters.
    {"KeyQ", 0x10},
    {"KeyW", 0x11},
    {"KeyE", 0x12},
    {"KeyR", 0x13},
    {"KeyT", 0x14},
    {"KeyY", 0x15},
    {"KeyU", 0x16},
    {"KeyI", 0x17},
    {"KeyO", 0x18},
    {"KeyP", 0x19},
    {"KeyA", 0x1E},
    {"KeyS", 0x1F},
    {"KeyD", 0x20},
    {"KeyF", 0x21},
    {"KeyG", 0x22},
    {"KeyH", 0x23},
    {"KeyJ", 0x24},
    {"KeyK", 0x25},
    {"KeyL", 0x26},
    {"KeyZ", 0x2C},
    {"KeyX", 0x2D},
    {"KeyC", 0x2E},
    {"KeyV", 0x2F},
    {"KeyB", 0x30},
    {"KeyN", 0x31},
    {"KeyM", 0x32},
    // Digits.
    {"Digit1", 0x02},
    {"Digit2", 0x03},
    {"Digit3", 0x04},
    {"Digit4", 0x05},
    {"Digit5", 0x06},
    {"Digit6", 0x07},
    {"Digit7", 0x08},
    {"Digit8", 0x09},
    {"Digit9", 0x0A},
    {"Digit0", 0x0B},
    // Other main keys.
    {"Escape", 0x01},
    {"Minus", 0x0C},
    {"Equal", 0x0D},
    {"Backspace", 0x0E},
    {"Tab", 0x0F},
    {"BracketLeft", 0x1A},
    {"BracketRight", 0x1B},
    {"Enter", 0x1C},
    {"ControlLeft", 0x1D},
    {"Semicolon", 0x27},
    {"Quote", 0x28},
    {"Backquote", 0x29},
    {"ShiftLeft", 0x2A},
    {"Backslash", 0x2B},
    {"Comma", 0x33},
    {"Period", 0x34},
    {"Slash", 0x35},
    {"ShiftRight", 0x36},
    {"AltLeft", 0x38},
    {"Space", 0x39},
    {"CapsLock", 0x3A},
    {"ScrollLock", 0x46},
    {"IntlBackslash", 0x56},
    // Numeric pad.
    {"NumpadMultiply", 0x37},
    {"NumLock", 0x45},
    {"Numpad7", 0x47},
    {"Numpad8", 0x48},
    {"Numpad9", 0x49},
    {"NumpadSubtract", 0x4A},
    {"Numpad4", 0x4B},
    {"Numpad5", 0x4C},
    {"Numpad6", 0x4D},
    {"NumpadAdd", 0x4E},
    {"Numpad1", 0x4F},
    {"Numpad2", 0x50},
    {"Numpad3", 0x51},
    {"Numpad0", 0x52},
    {"NumpadDecimal", 0x53},
    // E0 keys.
    {"MediaTrackPrevious", 0x90},
    {"MediaTrackNext", 0x99},
    {"NumpadEnter", 0x9C},
    {"ControlRight", 0x9D},
    {"AudioVolumeMute", 0xA0},
    {"MediaPlayPause", 0xA2},
    {"AudioVolumeDown", 0xAE},
    {"AudioVolumeUp", 0xB0},
    {"NumpadDivide", 0xB5},
    {"PrintScreen", 0xB7},
    {"AltRight", 0xB8},
    {"Home", 0xC7},
    {"ArrowUp", 0xC8},
    {"PageUp", 0xC9},
    {"ArrowLeft", 0xCB},
    {"ArrowRight", 0xCD},
    {"End", 0xCF},
    {"ArrowDown", 0xD0},
    {"PageDown", 0xD1},
    {"Insert", 0xD2},
    {"Delete", 0xD3},
    {"MetaLeft", 0xDB},
    {"MetaRight", 0xDC},
    {"ContextMenu", 0xDD},
};

// The one UTF-8 character `s` starts with and its length, or none for a bad sequence.
std::optional<std::pair<char32_t, std::size_t>> first_character(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[0]);
    // The length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3
    // and 11110xxx gives 4; continuation bytes and 0xF8 and above give 0 and are refused.
    std::size_t length = b0 < 0x80           ? 1
                         : (b0 >> 5) == 0x6  ? 2
                         : (b0 >> 4) == 0xE  ? 3
                         : (b0 >> 3) == 0x1E ? 4
                                             : 0;
    if (length == 0 || s.size() < length) return std::nullopt;
    // The mask keeps only the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four; for example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? b0 : (b0 & (0xFF >> (length + 1)));
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Every following byte must have the form 10xxxxxx, otherwise the sequence is refused.
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms are refused (C0 80 decodes to 0, below the 0x80 least value for two bytes),
    // as are values above U+10FFFF and UTF-16 surrogates.
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return std::pair(c, length);
}

// The number of an F key: "F", an optional "+", then decimal digits of a value up to 255.
std::optional<unsigned> f_key_number(std::string_view code) {
    if (!code.starts_with('F')) return std::nullopt;
    std::string_view digits = code.substr(1);
    // "F12" gives 12 and "F+5" gives 5, while "F", "F+" and "Fn" give none.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The check runs after each digit, so a long run of digits stops at the first value above
        // 255 and never overflows; for example "F256" fails at its third digit.
        if (value > 255) return std::nullopt;
    }
    return value;
}

// The first character after `prefix`, when there is one.
std::optional<char32_t> character_after(std::string_view code, std::string_view prefix) {
    // At least one byte must follow the prefix, and only the first character after it is used, so
    // "KeyAB" yields 'A' and "Key" alone yields none.
    if (!code.starts_with(prefix) || code.size() == prefix.size()) return std::nullopt;
    auto c = first_character(code.substr(prefix.size()));
    if (!c) return std::nullopt;
    return c->first;
}

}  // namespace

KeyInputMode key_input_mode(const std::optional<std::string>& mode) {
    // An absent optional compares unequal to both strings, so a missing mode becomes Auto.
    if (mode == "physical") return KeyInputMode::Physical;
    if (mode == "char") return KeyInputMode::Char;
    return KeyInputMode::Auto;
}

std::optional<MappedKey> dom_code_to_key(std::string_view code) {
    // F1 to F24 are mapped arithmetically. F0, F25 and higher fall through to the lookups below
    // and, matching none of them, end as none.
    if (auto n = f_key_number(code); n && *n >= 1 && *n <= 24) {
        // F1 to F10 give 0x3B to 0x44.
        if (*n <= 10) return ScanCode{static_cast<std::uint8_t>(0x3A + *n)};
        if (*n == 11) return ScanCode{0x57};
        if (*n == 12) return ScanCode{0x58};
        // F13 to F23 give 0x57 + 13 = 0x64 through 0x57 + 23 = 0x6E; F24 is 0x76.
        if (*n <= 23) return ScanCode{static_cast<std::uint8_t>(0x57 + *n)};
        return ScanCode{0x76};
    }
    // The fixed table is searched before the character fallbacks, so any code it lists is always
    // sent as a scan code.
    const auto* found = std::find_if(std::begin(kScanCodes), std::end(kScanCodes),
                                     [&](const auto& entry) { return entry.first == code; });
    if (found != std::end(kScanCodes)) return ScanCode{found->second};
    // NumpadComma is sent as the ',' key of the current keyboard map.
    if (code == "NumpadComma") return Character{U','};
    if (code == "Pause") return PauseKey{};
    if (auto c = character_after(code, "Key")) {
        // Only ASCII capitals are lowered, so "KeyAB" becomes 'a' while a non-ASCII letter stays
        // as written.
        if (*c >= U'A' && *c <= U'Z') *c += U'a' - U'A';
        return Character{*c};
    }
    // Reached only for Digit codes that the table lacks, such as "Digit" followed by some other
    // character.
    if (auto c = character_after(code, "Digit")) return Character{*c};
    return std::nullopt;
}

std::optional<std::string> key_press_text(KeyInputMode mode, const std::optional<std::string>& key,
                                          std::uint8_t mods) {
    // Physical mode never types text, and an absent or empty key always goes by its code.
    if (mode == KeyInputMode::Physical || !key || key->empty()) return std::nullopt;
    auto c = first_character(*key);
    // The key must be exactly one character, so named keys such as "Enter" or "ArrowUp" go by
    // their code.
    if (!c || c->second != key->size()) return std::nullopt;
    // C0 controls, DEL and C1 controls are never typed as text.
    if (c->first < 0x20 || (c->first >= 0x7F && c->first <= 0x9F)) return std::nullopt;
    // Char mode types the character whatever modifiers are held.
    if (mode == KeyInputMode::Char) return *key;
    // Meta turns the press into a key press. So does exactly one of Ctrl and Alt: mods 1 or 2 give
    // none, while mods 0, 3 (both, as AltGr) or 8 (Shift) give the text.
    if (mods & kModMeta) return std::nullopt;
    const bool ctrl = (mods & kModCtrl) != 0, alt = (mods & kModAlt) != 0;
    if (ctrl != alt) return std::nullopt;
    return *key;
}

}  // namespace app_lib::remote_control
