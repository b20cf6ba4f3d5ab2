/*
 * Builds the Json values of a selection and of a target-list entry, using the same member names
 * and shapes as the string writers in CaptureTargetJson.
 */
#include "local_recording/CaptureTarget.h"

namespace app_lib::local_recording {

atrium::Json selection_json(const CaptureTargetSelection& selection) {
    // A window carries pid and title; any other selection is a monitor, read with std::get.
    if (const auto* window = std::get_if<WindowSelection>(&selection))
        return {{"kind", "window"}, {"pid", window->pid}, {"title", window->title}};
    return {{"kind", "monitor"}, {"index", std::get<MonitorSelection>(selection).index}};
}

atrium::Json capture_target_json(const CaptureTarget& target) {
    return {{"selection", selection_json(target.selection)},
            {"title", target.title},
            {"thumbnailDataUrl", target.thumbnail_data_url}};
}

}  // namespace app_lib::local_recording
