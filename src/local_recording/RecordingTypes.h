// The recording preset and the recording status, with the JSON forms the command bridge reads
// and answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "atrium/Config.h"
#include "audio_capture/LostSound.h"
#include "platform/Locked.h"
#include "platform/Result.h"

namespace app_lib::local_recording {

// Read from the JSON strings "compact", "balanced" and "quality".
enum class RecordingQuality { Compact, Balanced, Quality };

[[nodiscard]] platform::Result<RecordingQuality> read_recording_quality(const atrium::Json& value);

// Idle (the default), Starting (a start's steps on their way; shown as idle), Recording with
// `output_path`, or Finalizing with `output_path`: from the stop until the file is finished (a
// new start is refused meanwhile). A recording whose file could not be written carries why in
// `error`; one whose file lacks part of what was recorded says what in `lost` (loss_text), and
// one whose pictures were thinned says how much in `thinned`.
struct LocalRecordingStatus {
    enum class State { Idle, Starting, Recording, Finalizing };
    State state = State::Idle;
    std::string output_path;  // empty when Idle
    std::string error;        // empty unless the encoder failed
    std::string lost;         // empty unless part of the recording is not in the file
    std::string thinned;      // empty unless pictures were passed over

    friend bool operator==(const LocalRecordingStatus&, const LocalRecordingStatus&) = default;
};

// {"state":"idle"} (Idle and Starting), {"state":"recording","output_path":P} or
// {"state":"finalizing","output_path":P}; a status with an error adds "error":E, one with a loss
// "lost":L, one with thinned pictures "thinned":T.
[[nodiscard]] std::string local_recording_status_json(const LocalRecordingStatus& status);

// Why a recording's file could not be written, once known: set by the recording's threads as soon
// as the encoder fails (its end with an error, or its kill at the finish's limit), read by the
// status and the stop. The first text stays.
using RecordingFailure = platform::Locked<std::optional<std::string>>;

// What of the recording's picture the file lacks. Set by the recording's capture thread (where
// the source went away) and its ticker (ticks passed over, a cut at the stop's limit).
struct PictureLoss {
    // Where the picture ended before the stop, on the file's time line, and why; none while it
    // goes on (or went on) to the stop.
    std::optional<std::chrono::nanoseconds> ended_at;
    std::string why;
    // Ticks passed over while the encoder did not keep up (the picture before stands for them),
    // of all the ticks so far.
    std::int64_t thinned_ticks = 0;
    std::int64_t ticks = 0;
};

// What a recording's file lacks of what was recorded, once known: the status shows it while
// the recording runs and the stop answers it. One part per kind of input; the loopback sound's
// record has a lock of its own, written by the sound's threads (none without loopback sound).
struct RecordingLoss {
    PictureLoss picture;
    audio_capture::LostSoundRef sound;
};
using RecordingLosses = platform::Locked<RecordingLoss>;

// The page's text for what was lost ("изображение закончилось на 3.1 с: {why}", then the sound's
// "звук системы потерян: …", joined by "; "), empty when the file has all that was recorded.
// Thinned pictures are no loss of time: see thinned_text.
[[nodiscard]] std::string loss_text(const RecordingLoss& loss);
// "пропущено 12 из 300 кадров (4%): ffmpeg не успевал", empty when none were passed over.
[[nodiscard]] std::string thinned_text(const RecordingLoss& loss);

}  // namespace app_lib::local_recording
