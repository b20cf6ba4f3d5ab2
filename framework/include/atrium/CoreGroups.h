// The framework's own command groups that pages call as "plugin:<group>|<command>": window,
// webview, app, path, resources, image, menu and tray. Builder::build places them in
// AppCore::core_groups. Each command reads its arguments from the call's JSON object and
// answers at once; docs/CORE-COMMANDS.md lists the arguments and answers. Main thread.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "atrium/App.h"

namespace atrium {

// The framework's version, answered by "plugin:app|atrium_version".
inline constexpr std::string_view kFrameworkVersion = "1.0.0";
// The event emitted to native listeners and pages when a menu item is chosen; its payload is
// the item's id.
inline constexpr std::string_view kMenuEvent = "atrium://menu-event";

namespace core {

std::unique_ptr<Plugin> window_group();
std::unique_ptr<Plugin> webview_group();
std::unique_ptr<Plugin> app_group();
std::unique_ptr<Plugin> path_group();
std::unique_ptr<Plugin> resources_group();
std::unique_ptr<Plugin> image_group();
std::unique_ptr<Plugin> menu_group();
std::unique_ptr<Plugin> tray_group();

// All of the above, in that order.
std::vector<std::unique_ptr<Plugin>> command_groups();

}  // namespace core
}  // namespace atrium
