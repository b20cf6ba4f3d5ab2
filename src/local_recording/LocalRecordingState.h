// The managed state of local recording.
#pragma once

namespace app_lib::local_recording {

struct LocalRecordingState {};

}  // namespace app_lib::local_recording
