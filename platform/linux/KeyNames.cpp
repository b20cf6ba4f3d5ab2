#include "KeyNames.h"

#include <gdk/gdk.h>

#include <map>

namespace platform::linux_x11 {

unsigned keyval_of(const std::string& key) {
    static const std::map<std::string, guint> named = {
        {"Enter", GDK_KEY_Return},  {"Return", GDK_KEY_Return},  {"Backspace", GDK_KEY_BackSpace},
        {"Delete", GDK_KEY_Delete}, {"Tab", GDK_KEY_Tab},        {"Escape", GDK_KEY_Escape},
        {"Space", GDK_KEY_space},   {"Up", GDK_KEY_Up},          {"Down", GDK_KEY_Down},
        {"Left", GDK_KEY_Left},     {"Right", GDK_KEY_Right},    {"Home", GDK_KEY_Home},
        {"End", GDK_KEY_End},       {"PageUp", GDK_KEY_Page_Up}, {"PageDown", GDK_KEY_Page_Down},
        {"Insert", GDK_KEY_Insert}, {"Plus", GDK_KEY_plus},      {"Minus", GDK_KEY_minus},
    };
    if (auto it = named.find(key); it != named.end()) return it->second;
    if (key.size() == 1)
        return gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(key[0])));
    return gdk_keyval_from_name(key.c_str());
}

}  // namespace platform::linux_x11
