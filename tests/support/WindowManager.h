// Asking the window manager to do what a user does to a window.
#pragma once

#include <string>

namespace testing_support {

// Asks the window manager to close the window (as its close button does); the window manager
// then sends the client its delete request. `window_id` is a decimal X window id.
bool close_through_window_manager(const std::string& window_id);

}  // namespace testing_support
