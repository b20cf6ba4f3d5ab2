// What a capture is pointed at, and one entry of the capture target list.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace app_lib::local_recording {

// A window of another process, by its process id and its title exactly as listed.
struct WindowSelection {
    std::uint32_t pid = 0;
    std::string title;
    friend bool operator==(const WindowSelection&, const WindowSelection&) = default;
};

// A monitor by the number read from its device name.
struct MonitorSelection {
    std::uint64_t index = 0;
    friend bool operator==(const MonitorSelection&, const MonitorSelection&) = default;
};

// Tagged by "kind" in JSON: {"kind":"window","pid":P,"title":T} or {"kind":"monitor","index":N}.
using CaptureTargetSelection = std::variant<WindowSelection, MonitorSelection>;

struct CaptureTarget {
    CaptureTargetSelection selection;
    std::string title;
    std::string thumbnailDataUrl;  // "data:image/png;base64,..."
};

}  // namespace app_lib::local_recording
