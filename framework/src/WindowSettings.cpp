/*
 * Converts window settings between a JSON object and the WindowSettings struct through a single
 * table of key bindings. Each binding pairs a JSON key with a reader, which type-checks a value
 * and stores it into one member, and a writer, which turns that member back into JSON. Small
 * factories build these bindings from member pointers, and the table is built once, on the first
 * call to bindings(). from_json applies every binding whose key is present to a
 * default-constructed value and rejects keys the table lacks, while to_json writes every key in
 * table order.
 */
#include <fmt/format.h>

#include <functional>
#include <set>

#include "atrium/Config.h"

namespace atrium {
namespace {

// Binds one key of the format to its field: how to read it from JSON and write it back.
struct KeyBinding {
    // Also names the key in error text; the lambdas capture this pointer, so it must outlive the
    // table, which string literals do.
    const char* key;
    // Every reader shown returns its error before assigning, so a rejected value leaves the field
    // as it was.
    std::function<Result<void>(WindowSettings&, const Json&)> read;
    std::function<Json(const WindowSettings&)> write;
};

// For example, key "width" with expected "a number" gives "invalid type for key `width`: expected
// a number".
Result<void> type_error(const char* key, const char* expected) {
    return platform::fail(fmt::format("invalid type for key `{}`: expected {}", key, expected));
}

// The field type is a template parameter, but the reader accepts only JSON booleans and stores
// v.get<bool>() into it. The lambdas capture key and field by value, so they stay valid after this
// returns.
template <typename M>
KeyBinding flag(const char* key, M WindowSettings::*field) {
    return {key,
            [=](WindowSettings& s, const Json& v) -> Result<void> {
                if (!v.is_boolean()) return type_error(key, "a boolean");
                s.*field = v.get<bool>();
                return {};
            },
            [=](const WindowSettings& s) { return Json(s.*field); }};
}

// Accepts any JSON number, whether integer or floating, and stores it as a double.
KeyBinding number(const char* key, double WindowSettings::*field) {
    return {key,
            [=](WindowSettings& s, const Json& v) -> Result<void> {
                if (!v.is_number()) return type_error(key, "a number");
                s.*field = v.get<double>();
                return {};
            },
            [=](const WindowSettings& s) { return Json(s.*field); }};
}

// check is a Json predicate such as is_string or is_number, and expected is the wording used when
// it fails. The writer emits null for an empty optional, which this reader takes back as a reset.
template <typename T>
KeyBinding optional(const char* key, std::optional<T> WindowSettings::*field, const char* expected,
                    bool (Json::*check)() const noexcept) {
    return {key,
            [=](WindowSettings& s, const Json& v) -> Result<void> {
                // Null is tested before check, so "title": null clears the field instead of
                // failing is_string.
                if (v.is_null()) {
                    (s.*field).reset();
                    return {};
                }
                if (!(v.*check)()) return type_error(key, expected);
                s.*field = v.get<T>();
                return {};
            },
            [=](const WindowSettings& s) { return s.*field ? Json(*(s.*field)) : Json(nullptr); }};
}

// The field is required: null is rejected with a type error rather than clearing the string.
KeyBinding text(const char* key, std::string WindowSettings::*field) {
    return {key,
            [=](WindowSettings& s, const Json& v) -> Result<void> {
                if (!v.is_string()) return type_error(key, "a string");
                s.*field = v.get<std::string>();
                return {};
            },
            [=](const WindowSettings& s) { return Json(s.*field); }};
}

// Performs no type check: any non-null JSON value is stored verbatim, null clears the field, and
// the writer returns exactly what was stored.
KeyBinding any_value(const char* key, std::optional<Json> WindowSettings::*field) {
    return {key,
            [=](WindowSettings& s, const Json& v) -> Result<void> {
                if (v.is_null())
                    (s.*field).reset();
                else
                    s.*field = v;
                return {};
            },
            [=](const WindowSettings& s) { return s.*field ? *(s.*field) : Json(nullptr); }};
}

// The static local is initialised once, on first call; C++ makes that initialisation thread-safe.
// from_json reads keys in the order of push_back below.
const std::vector<KeyBinding>& bindings() {
    using W = WindowSettings;
    static const std::vector<KeyBinding> table = [] {
        std::vector<KeyBinding> t;
        t.push_back(text("label", &W::label));
        t.push_back(flag("create", &W::create));
        t.push_back(text("url", &W::url));
        t.push_back(optional("title", &W::title, "a string", &Json::is_string));
        t.push_back(number("width", &W::width));
        t.push_back(number("height", &W::height));
        t.push_back(optional("minWidth", &W::min_width, "a number", &Json::is_number));
        t.push_back(optional("minHeight", &W::min_height, "a number", &Json::is_number));
        t.push_back(optional("maxWidth", &W::max_width, "a number", &Json::is_number));
        t.push_back(optional("maxHeight", &W::max_height, "a number", &Json::is_number));
        t.push_back(optional("x", &W::x, "a number", &Json::is_number));
        t.push_back(optional("y", &W::y, "a number", &Json::is_number));
        t.push_back(flag("center", &W::center));
        t.push_back(flag("resizable", &W::resizable));
        t.push_back(flag("maximizable", &W::maximizable));
        t.push_back(flag("minimizable", &W::minimizable));
        t.push_back(flag("closable", &W::closable));
        t.push_back(flag("focus", &W::focus));
        t.push_back(flag("focusable", &W::focusable));
        t.push_back(flag("visible", &W::visible));
        t.push_back(flag("decorations", &W::decorations));
        t.push_back(flag("shadow", &W::shadow));
        t.push_back(flag("fullscreen", &W::fullscreen));
        t.push_back(flag("maximized", &W::maximized));
        t.push_back(flag("transparent", &W::transparent));
        t.push_back(flag("alwaysOnTop", &W::always_on_top));
        t.push_back(flag("alwaysOnBottom", &W::always_on_bottom));
        t.push_back(flag("skipTaskbar", &W::skip_taskbar));
        t.push_back(flag("contentProtected", &W::content_protected));
        t.push_back(flag("dragDropEnabled", &W::drag_drop_enabled));
        t.push_back(flag("zoomHotkeysEnabled", &W::zoom_hotkeys_enabled));
        // Only the exact strings "light" and "dark", or null, are accepted; any other string or
        // type fails.
        t.push_back({"theme",
                     [](W& s, const Json& v) -> Result<void> {
                         if (v.is_null()) {
                             s.theme.reset();
                         } else if (v == "light") {
                             s.theme = Theme::Light;
                         } else if (v == "dark") {
                             s.theme = Theme::Dark;
                         } else {
                             return type_error("theme", "\"light\" or \"dark\"");
                         }
                         return {};
                     },
                     [](const W& s) {
                         if (!s.theme) return Json(nullptr);
                         // Any theme other than Dark is written as "light".
                         return Json(*s.theme == Theme::Dark ? "dark" : "light");
                     }});
        t.push_back({"backgroundColor",
                     [](W& s, const Json& v) -> Result<void> {
                         if (v.is_null()) {
                             s.background_color.reset();
                             return {};
                         }
                         // Rejects non-arrays and arrays with fewer than 3 or more than 4
                         // elements, before any element is examined.
                         if (!v.is_array() || v.size() < 3 || v.size() > 4)
                             return type_error("backgroundColor", "an array of 3 or 4 bytes");
                         // Alpha defaults to 0xFF, so a 3-element array is opaque: [10, 20, 30]
                         // becomes Rgba{10, 20, 30, 255}.
                         std::uint8_t c[4] = {0, 0, 0, 0xFF};
                         for (std::size_t i = 0; i < v.size(); ++i) {
                             // Only unsigned integers up to 255 pass; -1, 256 and 1.5 all fail.
                             // Because c is local, a bad element leaves background_color
                             // unchanged.
                             if (!v[i].is_number_unsigned() || v[i].get<unsigned>() > 255)
                                 return type_error("backgroundColor", "an array of 3 or 4 bytes");
                             c[i] = static_cast<std::uint8_t>(v[i].get<unsigned>());
                         }
                         s.background_color = Rgba{c[0], c[1], c[2], c[3]};
                         return {};
                     },
                     [](const W& s) {
                         if (!s.background_color) return Json(nullptr);
                         auto c = *s.background_color;
                         // Always writes four elements, so a 3-byte input comes back with its
                         // alpha of 255 included.
                         return Json::array({c.r, c.g, c.b, c.a});
                     }});
        t.push_back(flag("useHttpsScheme", &W::use_https_scheme));
        t.push_back(optional("devtools", &W::devtools, "a boolean", &Json::is_boolean));
        t.push_back(flag("incognito", &W::incognito));
        t.push_back(flag("javascriptDisabled", &W::javascript_disabled));
        t.push_back(flag("allowLinkPreview", &W::allow_link_preview));
        t.push_back(flag("generalAutofillEnabled", &W::general_autofill_enabled));
        t.push_back(optional("userAgent", &W::user_agent, "a string", &Json::is_string));
        t.push_back(optional("additionalBrowserArgs", &W::additional_browser_args, "a string",
                             &Json::is_string));
        t.push_back(optional("proxyUrl", &W::proxy_url, "a string", &Json::is_string));
        t.push_back(optional("dataDirectory", &W::data_directory, "a string", &Json::is_string));
        t.push_back(any_value("backgroundThrottling", &W::background_throttling));
        t.push_back(any_value("windowEffects", &W::window_effects));
        t.push_back(any_value("preventOverflow", &W::prevent_overflow));
        t.push_back(text("titleBarStyle", &W::title_bar_style));
        t.push_back(text("scrollBarStyle", &W::scroll_bar_style));
        t.push_back(optional("parent", &W::parent, "a string", &Json::is_string));
        t.push_back(
            optional("windowClassname", &W::window_classname, "a string", &Json::is_string));
        t.push_back(flag("noRedirectionBitmap", &W::no_redirection_bitmap));
        t.push_back(flag("visibleOnAllWorkspaces", &W::visible_on_all_workspaces));
        t.push_back(any_value("trafficLightPosition", &W::traffic_light_position));
        t.push_back(flag("hiddenTitle", &W::hidden_title));
        t.push_back(flag("acceptFirstMouse", &W::accept_first_mouse));
        t.push_back(
            optional("tabbingIdentifier", &W::tabbing_identifier, "a string", &Json::is_string));
        t.push_back(flag("browserExtensionsEnabled", &W::browser_extensions_enabled));
        t.push_back(flag("disableInputAccessoryView", &W::disable_input_accessory_view));
        t.push_back(any_value("dataStoreIdentifier", &W::data_store_identifier));
        t.push_back(
            flag("limitNavigationsToAppBoundDomains", &W::limit_navigations_to_app_bound_domains));
        t.push_back(optional("activityName", &W::activity_name, "a string", &Json::is_string));
        t.push_back(optional("createdByActivityName", &W::created_by_activity_name, "a string",
                             &Json::is_string));
        t.push_back(optional("requestedBySceneIdentifier", &W::requested_by_scene_identifier,
                             "a string", &Json::is_string));
        return t;
    }();
    return table;
}

}  // namespace

// Keys that are absent keep WindowSettings' defaults. Reading stops at the first failing binding
// and returns its error, so a type error is reported before any unknown key.
Result<WindowSettings> WindowSettings::from_json(const Json& object) {
    // Arrays, strings, null and other non-objects are rejected before any binding runs.
    if (!object.is_object()) return platform::fail("window settings must be an object");
    WindowSettings settings;
    // Filled in the same loop, so by the second loop it holds every key in the table.
    std::set<std::string> known;
    for (const auto& b : bindings()) {
        known.insert(b.key);
        if (auto it = object.find(b.key); it != object.end())
            if (auto r = b.read(settings, *it); !r) return tl::unexpected(r.error());
    }
    // Keys match exactly and are case-sensitive, so "minwidth" is reported as unknown.
    for (const auto& [key, value] : object.items())
        if (!known.contains(key)) return platform::fail(fmt::format("unknown field `{}`", key));
    return settings;
}

// Every binding writes its key, so the output always has the full key set. Empty optionals and
// unset themes appear as null, which their readers accept as clearing.
Json WindowSettings::to_json() const {
    Json out = Json::object();
    for (const auto& b : bindings()) out[b.key] = b.write(*this);
    return out;
}

}  // namespace atrium
