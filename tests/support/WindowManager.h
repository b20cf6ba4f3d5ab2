// Asking the window manager to do what a user does to a window.
#pragma once

#include <chrono>
#include <string>

namespace testing_support {

// Asks the window manager to close the window (as its close button does); the window manager
// then sends the client its delete request. `window_id` is a decimal X window id.
bool close_through_window_manager(const std::string& window_id);

// Waits, up to `limit`, until the window manager has handled every event sent to it before this
// call: it is asked for a new window's frame extents, which it answers in turn. A test that
// floods it (every change of the keyboard map makes it grab its keys again) ends with this, so
// that the next test's windows are placed at once. Answers whether it caught up in time.
bool wait_for_window_manager(std::chrono::milliseconds limit);

}  // namespace testing_support
