// The managed holder of the tray menu item "stop-remote-control", which remote control
// enables while the desktop is controlled. The item is changed on the main thread only.
#pragma once

#include <memory>

#include "atrium/Tray.h"

namespace app_lib::remote_control {

struct RemoteControlTrayItem {
    std::shared_ptr<atrium::MenuItem> item;
};

}  // namespace app_lib::remote_control
