// The permission manifests as built-in records: each command group's commands and the members
// of its default set, from which the "allow-"/"deny-" permissions follow by the naming rule.
#include "app_config/Permissions.h"

namespace app_config {
namespace {

using atrium::ManifestPermission;
using atrium::PermissionManifest;

// Root manifest holding nothing but a default set named "default". Its members name, in the form
// "group:default", the default set of each of the nine "core:" manifests that permission_manifests
// registers.
PermissionManifest core() {
    PermissionManifest m;
    // Only the identifier and the member list are filled; the second field is left empty.
    m.default_set = atrium::ManifestPermissionSet{
        "default",
        "",
        {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
         "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
         "core:tray:default"}};
    return m;
}

// In every by_naming_rule call in this file, the first list holds the default set's members and
// the second lists the group's commands. Here each member is "allow-" plus a command, with
// underscores written as hyphens; for example, "allow-atrium-version" stands for atrium_version.
// Only eight of the sixteen app commands are members; exit, app_hide and the rest appear only in
// the command list.
PermissionManifest core_app() {
    return PermissionManifest::by_naming_rule(
        {"allow-version", "allow-name", "allow-atrium-version", "allow-identifier",
         "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
         "allow-supports-multiple-windows"},
        {"app_hide", "app_show", "atrium_version", "bundle_type", "default_window_icon", "exit",
         "fetch_data_store_identifiers", "identifier", "name", "register_listener",
         "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
         "supports_multiple_windows", "version"});
}

// All four event commands are default members, listed in a different order from the command list.
PermissionManifest core_event() {
    return PermissionManifest::by_naming_rule(
        {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"},
        {"emit", "emit_to", "listen", "unlisten"});
}

// Each of the five image commands has a matching "allow-" member in the default set.
PermissionManifest core_image() {
    return PermissionManifest::by_naming_rule(
        {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"},
        {"from_bytes", "from_path", "new", "rgba", "size"});
}

// The default set covers all twenty-two menu commands with one "allow-" entry each, including the
// two ending in _for_nsapp. These are the same twenty-two that the grant table lists under "menu".
PermissionManifest core_menu() {
    return PermissionManifest::by_naming_rule({"allow-new",
                                               "allow-append",
                                               "allow-prepend",
                                               "allow-insert",
                                               "allow-remove",
                                               "allow-remove-at",
                                               "allow-items",
                                               "allow-get",
                                               "allow-popup",
                                               "allow-create-default",
                                               "allow-set-as-app-menu",
                                               "allow-set-as-window-menu",
                                               "allow-text",
                                               "allow-set-text",
                                               "allow-is-enabled",
                                               "allow-set-enabled",
                                               "allow-set-accelerator",
                                               "allow-set-as-windows-menu-for-nsapp",
                                               "allow-set-as-help-menu-for-nsapp",
                                               "allow-is-checked",
                                               "allow-set-checked",
                                               "allow-set-icon"},
                                              {"append",
                                               "create_default",
                                               "get",
                                               "insert",
                                               "is_checked",
                                               "is_enabled",
                                               "items",
                                               "new",
                                               "popup",
                                               "prepend",
                                               "remove",
                                               "remove_at",
                                               "set_accelerator",
                                               "set_as_app_menu",
                                               "set_as_help_menu_for_nsapp",
                                               "set_as_window_menu",
                                               "set_as_windows_menu_for_nsapp",
                                               "set_checked",
                                               "set_enabled",
                                               "set_icon",
                                               "set_text",
                                               "text"});
}

// All eight path commands are default members, and they are the same eight that the grant table
// lists under "path".
PermissionManifest core_path() {
    return PermissionManifest::by_naming_rule(
        {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
         "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"},
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
         "resolve_directory"});
}

// Smallest manifest: one command, close, with one default member.
PermissionManifest core_resources() {
    return PermissionManifest::by_naming_rule({"allow-close"}, {"close"});
}

// The default set names all twelve tray commands; for example, "allow-set-icon-with-as-template"
// stands for set_icon_with_as_template.
PermissionManifest core_tray() {
    return PermissionManifest::by_naming_rule(
        {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
         "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
         "allow-set-icon-as-template", "allow-set-icon-with-as-template",
         "allow-set-show-menu-on-left-click"},
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
         "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
         "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
}

// Only four of the eighteen webview commands are default members: get_all_webviews,
// webview_position, webview_size and internal_toggle_devtools. The create, close, print, reparent
// and set_ commands appear only in the command list.
PermissionManifest core_webview() {
    return PermissionManifest::by_naming_rule(
        {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
         "allow-internal-toggle-devtools"},
        {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
         "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
         "set_webview_background_color", "set_webview_focus", "set_webview_position",
         "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
         "webview_position", "webview_show", "webview_size"});
}

// The default set holds 28 of the 79 window commands: the is_ checks, the position, size, monitor,
// cursor, theme, title and identifier queries, and internal_toggle_maximize. No set_ command is a
// default member, and neither are show, hide, close, create or destroy.
PermissionManifest core_window() {
    return PermissionManifest::by_naming_rule(
        {"allow-get-all-windows",    "allow-scale-factor",
         "allow-inner-position",     "allow-outer-position",
         "allow-inner-size",         "allow-outer-size",
         "allow-is-fullscreen",      "allow-is-minimized",
         "allow-is-maximized",       "allow-is-focused",
         "allow-is-decorated",       "allow-is-resizable",
         "allow-is-maximizable",     "allow-is-minimizable",
         "allow-is-closable",        "allow-is-visible",
         "allow-is-enabled",         "allow-title",
         "allow-current-monitor",    "allow-primary-monitor",
         "allow-monitor-from-point", "allow-available-monitors",
         "allow-cursor-position",    "allow-theme",
         "allow-is-always-on-top",   "allow-activity-name",
         "allow-scene-identifier",   "allow-internal-toggle-maximize"},
        {"activity_name",
         "available_monitors",
         "center",
         "close",
         "create",
         "current_monitor",
         "cursor_position",
         "destroy",
         "get_all_windows",
         "hide",
         "inner_position",
         "inner_size",
         "internal_toggle_maximize",
         "is_always_on_top",
         "is_closable",
         "is_decorated",
         "is_enabled",
         "is_focused",
         "is_fullscreen",
         "is_maximizable",
         "is_maximized",
         "is_minimizable",
         "is_minimized",
         "is_resizable",
         "is_visible",
         "maximize",
         "minimize",
         "monitor_from_point",
         "outer_position",
         "outer_size",
         "primary_monitor",
         "request_user_attention",
         "scale_factor",
         "scene_identifier",
         "set_always_on_bottom",
         "set_always_on_top",
         "set_background_color",
         "set_badge_count",
         "set_badge_label",
         "set_closable",
         "set_content_protected",
         "set_cursor_grab",
         "set_cursor_icon",
         "set_cursor_position",
         "set_cursor_visible",
         "set_decorations",
         "set_effects",
         "set_enabled",
         "set_focus",
         "set_focusable",
         "set_fullscreen",
         "set_fullscreen_on_monitor",
         "set_icon",
         "set_ignore_cursor_events",
         "set_max_size",
         "set_maximizable",
         "set_min_size",
         "set_minimizable",
         "set_overlay_icon",
         "set_position",
         "set_progress_bar",
         "set_resizable",
         "set_shadow",
         "set_simple_fullscreen",
         "set_size",
         "set_size_constraints",
         "set_skip_taskbar",
         "set_theme",
         "set_title",
         "set_title_bar_style",
         "set_visible_on_all_workspaces",
         "show",
         "start_dragging",
         "start_resize_dragging",
         "theme",
         "title",
         "toggle_maximize",
         "unmaximize",
         "unminimize"});
}

// Only get_current is a default member. is_registered, register and unregister appear in the
// command list only.
PermissionManifest deep_link() {
    return PermissionManifest::by_naming_rule(
        {"allow-get-current"}, {"get_current", "is_registered", "register", "unregister"});
}

// Three commands, each with a default member whose name follows the same pattern.
PermissionManifest dialog() {
    auto m = PermissionManifest::by_naming_rule({"allow-message", "allow-save", "allow-open"},
                                                {"message", "open", "save"});
    // "ask" and "confirm" are further names of the message dialog.
    for (const char* alias : {"ask", "confirm"}) {
        // Each alias adds an allow/deny pair by hand, and both permissions target the message
        // command, because the command list above has no ask or confirm command. Every field is
        // set before insert, which takes the finished record.
        ManifestPermission allow;
        allow.identifier = std::string("allow-") + alias;
        allow.allowed_commands = {"message"};
        m.insert(std::move(allow));
        ManifestPermission deny;
        deny.identifier = std::string("deny-") + alias;
        deny.denied_commands = {"message"};
        m.insert(std::move(deny));
    }
    return m;
}

// With an empty first list, no global-shortcut command is a default member, while the command list
// still holds all five.
PermissionManifest global_shortcut() {
    return PermissionManifest::by_naming_rule(
        {}, {"is_registered", "register", "register_all", "unregister", "unregister_all"});
}

// One command, log, with one default member.
PermissionManifest log() {
    return PermissionManifest::by_naming_rule({"allow-log"}, {"log"});
}

// All sixteen notification commands are default members, and the same sixteen appear under
// "notification" in the grant table.
PermissionManifest notification() {
    return PermissionManifest::by_naming_rule(
        {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
         "allow-register-action-types", "allow-register-listener", "allow-cancel",
         "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
         "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
         "allow-create-channel", "allow-permission-state"},
        {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
         "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
         "register_action_types", "register_listener", "remove_active", "request_permission",
         "show"});
}

// Here the first list is not all derived from commands. "allow-default-urls" matches no command
// and is built below, and open_path has no default member.
PermissionManifest opener() {
    auto m = PermissionManifest::by_naming_rule(
        {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
        {"open_path", "open_url", "reveal_item_in_dir"});
    ManifestPermission urls;
    urls.identifier = "allow-default-urls";
    urls.allow_scope = std::vector<atrium::Json>{
        atrium::Json{{"url", "mailto:*"}}, atrium::Json{{"url", "tel:*"}},
        atrium::Json{{"url", "http://*"}}, atrium::Json{{"url", "https://*"}}};
    // Added to m directly after by_naming_rule has returned, with the identifier that the default
    // set already lists.
    m.insert(std::move(urls));
    return m;
}

// Both commands, exit and restart, are default members.
PermissionManifest process() {
    return PermissionManifest::by_naming_rule({"allow-exit", "allow-restart"}, {"exit", "restart"});
}

// Only open is a default member. execute, kill, spawn and stdin_write appear only in the command
// list.
PermissionManifest shell() {
    return PermissionManifest::by_naming_rule({"allow-open"},
                                              {"execute", "kill", "open", "spawn", "stdin_write"});
}

// All four updater commands are default members; download_and_install is spelled
// "allow-download-and-install".
PermissionManifest updater() {
    return PermissionManifest::by_naming_rule(
        {"allow-check", "allow-download", "allow-install", "allow-download-and-install"},
        {"check", "download", "download_and_install", "install"});
}

// Each of the three window-state commands has one default member.
PermissionManifest window_state() {
    return PermissionManifest::by_naming_rule(
        {"allow-filename", "allow-restore-state", "allow-save-window-state"},
        {"filename", "restore_state", "save_window_state"});
}

}  // namespace

// Registers twenty manifests under distinct literal keys, so every emplace inserts. The nine
// "core:" keys, each followed by ":default", are exactly the members of core's default set. The
// remaining keys each name a plugin on their own.
atrium::PermissionManifestMap permission_manifests() {
    atrium::PermissionManifestMap map;
    map.emplace("core", core());
    map.emplace("core:app", core_app());
    map.emplace("core:event", core_event());
    map.emplace("core:image", core_image());
    map.emplace("core:menu", core_menu());
    map.emplace("core:path", core_path());
    map.emplace("core:resources", core_resources());
    map.emplace("core:tray", core_tray());
    map.emplace("core:webview", core_webview());
    map.emplace("core:window", core_window());
    map.emplace("deep-link", deep_link());
    map.emplace("dialog", dialog());
    map.emplace("global-shortcut", global_shortcut());
    map.emplace("log", log());
    map.emplace("notification", notification());
    map.emplace("opener", opener());
    map.emplace("process", process());
    map.emplace("shell", shell());
    map.emplace("updater", updater());
    map.emplace("window-state", window_state());
    return map;
}

}  // namespace app_config
