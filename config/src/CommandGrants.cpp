// The command grant table as built-in data, already resolved: every framework command that the
// client's pages may call, each granted to local pages in the client's windows.
#include <string_view>

#include "app_config/Permissions.h"

namespace app_config {
namespace {

// One plugin's granted commands. Both fields view string literals with static storage, so the
// views stay valid for the whole run.
struct GrantedGroup {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// By plugin name; each command receives one grant.
const std::vector<GrantedGroup>& granted_commands() {
    // Built once, on the first call, as a function-local static, and handed out by const
    // reference. The plugin names are distinct and no group repeats a command, so each key that
    // command_grant_table builds from them is unique.
    static const std::vector<GrantedGroup> groups = {
        {"app",
         {"atrium_version", "bundle_type", "identifier", "name", "register_listener",
          "remove_listener", "supports_multiple_windows", "version"}},
        {"deep-link", {"get_current"}},
        {"dialog", {"open"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"global-shortcut", {"is_registered", "register", "unregister"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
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
          "text"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "request_permission",
          "show"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"process", {"restart"}},
        {"resources", {"close"}},
        {"shell", {"open"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "close",
          "current_monitor",
          "cursor_position",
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
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "set_always_on_top",
          "set_focus",
          "set_ignore_cursor_events",
          "set_position",
          "set_size",
          "show",
          "start_dragging",
          "theme",
          "title"}},
    };
    return groups;
}

// Reached both through the core default set and through their own "allow-" permission, so
// they hold the grant twice.
constexpr std::string_view kTwiceGranted[] = {
    "plugin:event|emit",
    "plugin:event|listen",
    "plugin:window|is_always_on_top",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|scale_factor",
};

}  // namespace

// Builds one template grant (local origin plus every pattern in kGrantedWindowPatterns), then
// gives each listed command one or two copies of it. Any pattern that fails to parse turns the
// whole result into that error, so no partial table is ever returned.
atrium::Result<atrium::CommandGrantTable> command_grant_table() {
    atrium::CommandGrant grant;
    grant.origin = atrium::CallOrigin::local();
    for (const char* text : kGrantedWindowPatterns) {
        auto pattern = atrium::LabelPattern::parse(text);
        // The first bad pattern ends the build and passes its parse error through unchanged.
        if (!pattern) return tl::unexpected(pattern.error());
        grant.window_patterns.push_back(std::move(*pattern));
    }

    atrium::CommandGrantTable table;
    // Groups are walked in declaration order, so the first key built comes from the "app" group
    // and its "atrium_version" command.
    for (const auto& group : granted_commands()) {
        for (auto command : group.commands) {
            // The key is the command prefix, the plugin name, a '|' and the command. kTwiceGranted
            // entries are compared by exact string equality, so they must be spelled the same way;
            // for example, plugin "window" with command "outer_size" must yield
            // "plugin:window|outer_size".
            std::string key = std::string(atrium::kPluginCommandPrefix) +
                              std::string(group.plugin) + "|" + std::string(command);
            // Linear scan of the six fixed twice-granted keys, done once per command.
            bool twice = std::find(std::begin(kTwiceGranted), std::end(kTwiceGranted), key) !=
                         std::end(kTwiceGranted);
            // A twice-granted key gets two identical copies and any other key gets one. Every copy
            // carries the same local origin and the same window patterns.
            std::vector<atrium::CommandGrant> grants(twice ? 2 : 1, grant);
            table.allowed.emplace(std::move(key), std::move(grants));
        }
    }
    // app_acl_present is set to false explicitly rather than left at the type's default.
    table.app_acl_present = false;
    return table;
}

}  // namespace app_config
