// The setup hook: runs once on the main thread when the event loop starts, after the
// configured windows exist. It prepares remote control, starts the delayed start-up build of
// the annotation windows, puts up the tray icon with its menu, and arms close-to-tray.
#pragma once

#include <chrono>

#include "atrium/App.h"

namespace app_lib {

// How long after start-up the annotation windows are built.
inline constexpr std::chrono::milliseconds kAnnotationPrewarmDelay{300};

// The setup hook. Main thread. An error is fatal to start-up.
[[nodiscard]] atrium::Result<void> setup_app(atrium::App& app);

// Body of the detached prewarm thread: waits, then builds the annotation windows hidden; a
// failure is logged. Owns its copy of the application handle.
void prewarm_annotation_on_startup(atrium::AppHandle app);

// Shortens the prewarm's wait for tests. Any thread.
void set_annotation_prewarm_delay_for_testing(std::chrono::milliseconds delay);

}  // namespace app_lib
