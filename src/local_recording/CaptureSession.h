// Placeholder until the capture sessions land: the control handle of a running screen capture
// and its stop.
#pragma once

#include "platform/Result.h"

namespace app_lib::local_recording {

struct CaptureHandle {};

// Stops the recording's capture and releases its handler. Main thread.
[[nodiscard]] platform::Result<void> stop_recording_capture(CaptureHandle handle);

}  // namespace app_lib::local_recording
