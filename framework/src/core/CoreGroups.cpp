/*
 * Builds the framework's built-in command groups, one instance of each of the eight, in a fixed
 * order, each owned through its unique_ptr.
 */
#include "atrium/CoreGroups.h"

namespace atrium::core {

std::vector<std::unique_ptr<Plugin>> command_groups() {
    std::vector<std::unique_ptr<Plugin>> groups;
    groups.push_back(window_group());
    groups.push_back(webview_group());
    groups.push_back(app_group());
    groups.push_back(path_group());
    groups.push_back(resources_group());
    groups.push_back(image_group());
    groups.push_back(menu_group());
    groups.push_back(tray_group());
    return groups;
}

}  // namespace atrium::core
