/*
 * Translates key names into X key values and key codes. keyval_of tries a fixed table of
 * accelerator words, then a lone character, then GDK's own keysym names. scan_code_table asks the
 * server for the keyboard's XKB key names and aliases. It then looks up each entry of the fixed
 * scan-code table by name, giving a 256-slot table indexed by scan code. scan_names exposes that
 * same fixed table.
 */
#include "KeyNames.h"

#include <X11/XKBlib.h>
#include <gdk/gdk.h>

#include <cstring>
#include <map>

namespace platform::linux_x11 {
namespace {

// Scans at or above 0x80 are E0-prefixed keys. Every scan fits a uint8_t, so it always indexes the
// 256-slot table, and scans missing from this list keep 0 there.
constexpr ScanName kScanNames[] = {
    {0x01, "ESC"},  {0x02, "AE01"}, {0x03, "AE02"}, {0x04, "AE03"}, {0x05, "AE04"}, {0x06, "AE05"},
    {0x07, "AE06"}, {0x08, "AE07"}, {0x09, "AE08"}, {0x0A, "AE09"}, {0x0B, "AE10"}, {0x0C, "AE11"},
    {0x0D, "AE12"}, {0x0E, "BKSP"}, {0x0F, "TAB"},  {0x10, "AD01"}, {0x11, "AD02"}, {0x12, "AD03"},
    {0x13, "AD04"}, {0x14, "AD05"}, {0x15, "AD06"}, {0x16, "AD07"}, {0x17, "AD08"}, {0x18, "AD09"},
    {0x19, "AD10"}, {0x1A, "AD11"}, {0x1B, "AD12"}, {0x1C, "RTRN"}, {0x1D, "LCTL"}, {0x1E, "AC01"},
    {0x1F, "AC02"}, {0x20, "AC03"}, {0x21, "AC04"}, {0x22, "AC05"}, {0x23, "AC06"}, {0x24, "AC07"},
    {0x25, "AC08"}, {0x26, "AC09"}, {0x27, "AC10"}, {0x28, "AC11"}, {0x29, "TLDE"}, {0x2A, "LFSH"},
    {0x2B, "BKSL"}, {0x2C, "AB01"}, {0x2D, "AB02"}, {0x2E, "AB03"}, {0x2F, "AB04"}, {0x30, "AB05"},
    {0x31, "AB06"}, {0x32, "AB07"}, {0x33, "AB08"}, {0x34, "AB09"}, {0x35, "AB10"}, {0x36, "RTSH"},
    {0x37, "KPMU"}, {0x38, "LALT"}, {0x39, "SPCE"}, {0x3A, "CAPS"}, {0x3B, "FK01"}, {0x3C, "FK02"},
    {0x3D, "FK03"}, {0x3E, "FK04"}, {0x3F, "FK05"}, {0x40, "FK06"}, {0x41, "FK07"}, {0x42, "FK08"},
    {0x43, "FK09"}, {0x44, "FK10"}, {0x45, "NMLK"}, {0x46, "SCLK"}, {0x47, "KP7"},  {0x48, "KP8"},
    {0x49, "KP9"},  {0x4A, "KPSU"}, {0x4B, "KP4"},  {0x4C, "KP5"},  {0x4D, "KP6"},  {0x4E, "KPAD"},
    {0x4F, "KP1"},  {0x50, "KP2"},  {0x51, "KP3"},  {0x52, "KP0"},  {0x53, "KPDL"}, {0x56, "LSGT"},
    {0x57, "FK11"}, {0x58, "FK12"}, {0x64, "FK13"}, {0x65, "FK14"}, {0x66, "FK15"}, {0x67, "FK16"},
    {0x68, "FK17"}, {0x69, "FK18"}, {0x6A, "FK19"}, {0x6B, "FK20"}, {0x6C, "FK21"}, {0x6D, "FK22"},
    {0x6E, "FK23"}, {0x76, "FK24"}, {0x90, "I173"}, {0x99, "I171"}, {0x9C, "KPEN"}, {0x9D, "RCTL"},
    {0xA0, "MUTE"}, {0xA2, "I172"}, {0xAE, "VOL-"}, {0xB0, "VOL+"}, {0xB5, "KPDV"}, {0xB7, "PRSC"},
    {0xB8, "RALT"}, {0xC7, "HOME"}, {0xC8, "UP"},   {0xC9, "PGUP"}, {0xCB, "LEFT"}, {0xCD, "RGHT"},
    {0xCF, "END"},  {0xD0, "DOWN"}, {0xD1, "PGDN"}, {0xD2, "INS"},  {0xD3, "DELE"}, {0xDB, "LWIN"},
    {0xDC, "RWIN"}, {0xDD, "COMP"},
};

std::string key_name(const char (&name)[XkbKeyNameLength]) {
    // XKB key names are fixed arrays that need not end in a NUL, so strnlen stops at the array's
    // end. A name filling all four bytes, such as "AE01", gives length 4 without reading past it.
    return std::string(name, strnlen(name, XkbKeyNameLength));
}

}  // namespace

unsigned keyval_of(const std::string& key) {
    static const std::map<std::string, guint> named = {
        {"Enter", GDK_KEY_Return},  {"Return", GDK_KEY_Return},  {"Backspace", GDK_KEY_BackSpace},
        {"Delete", GDK_KEY_Delete}, {"Tab", GDK_KEY_Tab},        {"Escape", GDK_KEY_Escape},
        {"Space", GDK_KEY_space},   {"Up", GDK_KEY_Up},          {"Down", GDK_KEY_Down},
        {"Left", GDK_KEY_Left},     {"Right", GDK_KEY_Right},    {"Home", GDK_KEY_Home},
        {"End", GDK_KEY_End},       {"PageUp", GDK_KEY_Page_Up}, {"PageDown", GDK_KEY_Page_Down},
        {"Insert", GDK_KEY_Insert}, {"Plus", GDK_KEY_plus},      {"Minus", GDK_KEY_minus},
    };
    // The word table wins over GDK names, so both "Enter" and "Return" give GDK_KEY_Return.
    if (auto it = named.find(key); it != named.end()) return it->second;
    // ASCII-lowercasing makes "A" and "a" give the same keyval; non-ASCII bytes pass through
    // unchanged.
    if (key.size() == 1)
        return gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(key[0])));
    // Any other text, e.g. "F5", goes to GDK's keysym names; unknown names come back as
    // GDK_KEY_VoidSymbol.
    return gdk_keyval_from_name(key.c_str());
}

std::span<const ScanName> scan_names() {
    return kScanNames;
}

std::array<KeyCode, 256> scan_code_table(Display* display) {
    // Zero-filled, so every early return reports "no such key" for all scans.
    std::array<KeyCode, 256> table{};
    XkbDescPtr desc = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!desc) return table;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, desc) != Success) {
        // The map from XkbGetMap must still be freed when the names cannot be fetched.
        XkbFreeKeyboard(desc, 0, True);
        return table;
    }
    if (desc->names && desc->names->keys) {
        auto code_of = [&](const std::string& name) -> KeyCode {
            // A real key name is tried first, over the server's whole key-code range.
            for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc)
                if (key_name(desc->names->keys[kc].name) == name) return static_cast<KeyCode>(kc);
            // Otherwise an alias with this name stands for its real key, whose code is searched
            // the same way.
            for (int i = 0; desc->names->key_aliases && i < desc->names->num_key_aliases; ++i) {
                const auto& alias = desc->names->key_aliases[i];
                if (key_name(alias.alias) != name) continue;
                for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc)
                    if (key_name(desc->names->keys[kc].name) == key_name(alias.real))
                        return static_cast<KeyCode>(kc);
            }
            // Neither a real key nor an alias carries this name.
            return 0;
        };
        // Each entry does a linear search, so the cost is entries times key codes, paid once per
        // call.
        for (const auto& [scan, name] : kScanNames) table[scan] = code_of(name);
    }
    // Freed only after the lambda's last use, since it reads desc's name arrays.
    XkbFreeKeyboard(desc, 0, True);
    return table;
}

}  // namespace platform::linux_x11
