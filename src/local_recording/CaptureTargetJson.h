// The JSON forms of capture target selections and capture targets.
//
// Reading accepts {"kind":"window","pid":P,"title":T}, {"kind":"monitor","index":N} (other
// members ignored) and the array forms ["window",P,T] and ["monitor",N]; every error is one line
// of the JSON reader ("missing field `kind`", "unknown variant `x`, expected `window` or
// `monitor`", "invalid type: ..., expected u32", "invalid length 1, expected ..."). Writing is
// compact with the members in the order shown. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "atrium/Config.h"
#include "local_recording/CaptureTarget.h"
#include "platform/Result.h"

namespace app_lib::local_recording {

[[nodiscard]] platform::Result<CaptureTargetSelection> read_capture_target_selection(
    const atrium::Json& value);

// Append the JSON text of the value to `out`.
void write_capture_target_selection_json(std::string& out, const CaptureTargetSelection& selection);
void write_capture_target_json(std::string& out, const CaptureTarget& target);
// A JSON array of targets, in list order.
void write_capture_targets_json(std::string& out, const std::vector<CaptureTarget>& targets);

}  // namespace app_lib::local_recording
