/*
 * Turns a JSON string into a recording preset, and turns a recording status or loss record into
 * the texts the page reads. The status becomes a JSON object built by hand, with its keys in a
 * fixed order. Losses and thinned pictures become single readable lines.
 */
#include "local_recording/RecordingTypes.h"

#include <fmt/format.h>

#include <algorithm>

#include "atrium/Invoke.h"
#include "atrium/JsonRead.h"

namespace app_lib::local_recording {

// Any non-string fails as an invalid type, and names match exactly, so "Compact" or " compact"
// fails with the list of accepted names.
platform::Result<RecordingQuality> read_recording_quality(const atrium::Json& value) {
    if (!value.is_string())
        return platform::fail(atrium::json_read::invalid_type(value, "variant identifier"));
    const auto& name = value.get_ref<const std::string&>();
    if (name == "compact") return RecordingQuality::Compact;
    if (name == "balanced") return RecordingQuality::Balanced;
    if (name == "quality") return RecordingQuality::Quality;
    return platform::fail(fmt::format(
        "unknown variant `{}`, expected one of `compact`, `balanced`, `quality`", name));
}

std::string local_recording_status_json(const LocalRecordingStatus& status) {
    using State = LocalRecordingStatus::State;
    // A start on its way has no file to show yet: the page sees no recording until it answers.
    if (status.state == State::Idle || status.state == State::Starting)
        return R"({"state":"idle"})";
    // Recording and Finalizing always carry output_path, even an empty one; error, lost and
    // thinned follow in that order, each only when non-empty.
    std::string out = status.state == State::Recording ? R"({"state":"recording","output_path":)"
                                                       : R"({"state":"finalizing","output_path":)";
    out += atrium::dump_json(atrium::Json(status.output_path));
    if (!status.error.empty())
        out += R"(,"error":)" + atrium::dump_json(atrium::Json(status.error));
    if (!status.lost.empty()) out += R"(,"lost":)" + atrium::dump_json(atrium::Json(status.lost));
    if (!status.thinned.empty())
        out += R"(,"thinned":)" + atrium::dump_json(atrium::Json(status.thinned));
    return out + "}";
}

std::string loss_text(const RecordingLoss& loss) {
    std::string text;
    // The picture part appears only once ended_at is set; seconds print with one decimal, so 3140
    // ms becomes "3.1".
    if (const auto& picture = loss.picture; picture.ended_at)
        text = fmt::format("изображение закончилось на {:.1f} с: {}",
                           std::chrono::duration<double>(*picture.ended_at).count(), picture.why);
    // The sound adds a part only when its ref is set and text() answers one; the "; " separator
    // goes in only after a picture part.
    if (auto sound = loss.sound ? loss.sound->text() : std::nullopt)
        text += (text.empty() ? "" : "; ") + *sound;
    return text;
}

std::string thinned_text(const RecordingLoss& loss) {
    const auto& picture = loss.picture;
    if (picture.thinned_ticks <= 0) return {};
    // The percentage is integer division and truncates: 12 of 300 gives 1200 / 300 = 4. A zero
    // tick count divides by 1 instead of 0.
    return fmt::format("пропущено {} из {} кадров ({}%): ffmpeg не успевал", picture.thinned_ticks,
                       picture.ticks,
                       picture.thinned_ticks * 100 / std::max<std::int64_t>(1, picture.ticks));
}

}  // namespace app_lib::local_recording
