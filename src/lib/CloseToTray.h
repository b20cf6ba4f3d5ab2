// Close-to-tray: closing the main window either hides it, so that the client keeps running in
// the tray, or ends the client. The page says which through "desktop://set-close-to-tray".
// Where no tray icon is shown (a desktop without any tray), hiding would leave no way back but
// a second start, so the window is minimized instead; and when the tray that shows the icon
// goes away, a main window hidden there comes back minimized.
//
// Threads: the flag is shared by the event listener, called on a worker thread of the async
// runtime, and the main window's handler, called on the main thread.
#pragma once

#include <atomic>
#include <memory>

#include "atrium/App.h"

namespace app_lib {

inline constexpr const char* kSetCloseToTrayEvent = "desktop://set-close-to-tray";

// Creates the flag set to true, subscribes the listener and, when "main" exists, attaches the
// window handler and follows the tray icon "main-tray". Main thread.
void arm_close_to_tray(const atrium::AppHandle& app);

// Stores the payload's boolean (true, false, or {"enabled": <boolean>}) in close_to_tray; any
// other payload, invalid JSON included, leaves it unchanged. Logs and answers nothing. Any
// thread.
void on_set_close_to_tray(std::atomic<bool>& close_to_tray, const atrium::Event& event);

// A close request of "main": with the flag true, prevents the close and hides the window (or
// minimizes it while the tray icon "main-tray" is not shown); with false, lets it close and
// asks the application to exit with code 0. Main thread.
void on_main_window_event(const std::weak_ptr<atrium::Window>& main,
                          const std::atomic<bool>& close_to_tray, platform::WindowEvent& event);

// The tray icon "main-tray" stopped or started being shown: once it is gone, a hidden main
// window comes back minimized, as a close would have left it without a tray. Main thread.
void on_tray_icon_shown_changed(const std::weak_ptr<atrium::Window>& main, bool shown);

}  // namespace app_lib
