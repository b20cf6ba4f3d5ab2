// The recording preset and the recording status, with the JSON forms the command bridge reads
// and answers.
#pragma once

#include <optional>
#include <string>

#include "atrium/Config.h"
#include "platform/Locked.h"
#include "platform/Result.h"

namespace app_lib::local_recording {

// Read from the JSON strings "compact", "balanced" and "quality".
enum class RecordingQuality { Compact, Balanced, Quality };

[[nodiscard]] platform::Result<RecordingQuality> read_recording_quality(const atrium::Json& value);

// Idle (the default), Starting (a start's steps on their way; shown as idle), Recording with
// `output_path`, or Finalizing with `output_path`: from the stop until the file is finished (a
// new start is refused meanwhile). A recording whose file
// could not be written carries why in `error`.
struct LocalRecordingStatus {
    enum class State { Idle, Starting, Recording, Finalizing };
    State state = State::Idle;
    std::string output_path;  // empty when Idle
    std::string error;        // empty unless the encoder failed

    friend bool operator==(const LocalRecordingStatus&, const LocalRecordingStatus&) = default;
};

// {"state":"idle"} (Idle and Starting), {"state":"recording","output_path":P} or
// {"state":"finalizing","output_path":P}; a status with an error adds "error":E.
[[nodiscard]] std::string local_recording_status_json(const LocalRecordingStatus& status);

// Why a recording's file could not be written, once known: set by the recording's threads as soon
// as the encoder fails (its end with an error, or its kill at the finish's limit), read by the
// status and the stop. The first text stays.
using RecordingFailure = platform::Locked<std::optional<std::string>>;

}  // namespace app_lib::local_recording
