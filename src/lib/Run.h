// Start-up of the client: puts the plugins, managed states, command handler and setup hook
// together, builds the configuration on a thread of its own and runs the event loop.
#pragma once

#include <string>
#include <vector>

#include "atrium/App.h"

namespace app_lib {

// Exit code of every fatal start-up error.
inline constexpr int kFatalExitCode = 101;

// Starts the client. Main thread; does not return: the process ends with the exit code of
// the application's exit request, or 101 after a fatal error written to standard error.
[[noreturn]] void run();

// Called on the main thread of the running client when the client is started again: brings
// "main" to the front; the second start's command line and directory are dropped.
void on_second_instance(atrium::AppHandle& app, std::vector<std::string> args, std::string cwd);

// Shows "main" and then gives it the keyboard focus, ignoring errors; nothing without it.
void show_main_window(const atrium::AppHandle& app);

}  // namespace app_lib
