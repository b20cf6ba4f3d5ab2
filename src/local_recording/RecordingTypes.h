// The recording preset and the recording status, with the JSON forms the command bridge reads
// and answers.
#pragma once

#include <string>

#include "atrium/Config.h"
#include "platform/Result.h"

namespace app_lib::local_recording {

// Read from the JSON strings "compact", "balanced" and "quality".
enum class RecordingQuality { Compact, Balanced, Quality };

[[nodiscard]] platform::Result<RecordingQuality> read_recording_quality(const atrium::Json& value);

// Idle (the default), Recording with `output_path`, or Finalizing with `output_path`.
struct LocalRecordingStatus {
    enum class State { Idle, Recording, Finalizing };
    State state = State::Idle;
    std::string output_path;  // empty when Idle

    friend bool operator==(const LocalRecordingStatus&, const LocalRecordingStatus&) = default;
};

// {"state":"idle"}, {"state":"recording","output_path":P} or
// {"state":"finalizing","output_path":P}.
[[nodiscard]] std::string local_recording_status_json(const LocalRecordingStatus& status);

}  // namespace app_lib::local_recording
