// What to capture, as the page chooses it from the target list and hands it back: a window of
// another process (by process id and exact title) or a monitor (by number). Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "atrium/Config.h"

namespace app_lib::local_recording {

struct WindowSelection {
    std::uint32_t pid = 0;
    std::string title;  // exactly as listed: not trimmed, case kept
    friend bool operator==(const WindowSelection&, const WindowSelection&) = default;
};

struct MonitorSelection {
    std::uint64_t index = 0;  // the monitor's number, from 1
    friend bool operator==(const MonitorSelection&, const MonitorSelection&) = default;
};

using CaptureTargetSelection = std::variant<WindowSelection, MonitorSelection>;

// One entry of the target list.
struct CaptureTarget {
    CaptureTargetSelection selection;
    std::string title;               // for a window, the selection's title
    std::string thumbnail_data_url;  // "data:image/png;base64,..."
    friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

// Their JSON forms: CaptureTargetJson.h.

}  // namespace app_lib::local_recording
