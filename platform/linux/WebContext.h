// The default web context, set up once per process before its first web process: the web
// processes run in bubblewrap where a trial run shows it works, load our extension from the
// "webext" folder beside the executable with the application origins, and every download a page
// starts is cancelled. Main thread.
#pragma once

#include <webkit2/webkit2.h>

namespace platform::linux_x11 {

// Starts the sandbox trial (a run of bwrap) so that it runs while the engine sets itself up.
// Once per process; later calls do nothing.
void start_sandbox_trial();

// Sets up the default context, once per process, before its first web process; waits for the
// sandbox trial's end. Later calls do nothing.
void prepare_web_context(WebKitWebContext* context);

}  // namespace platform::linux_x11
