// Fuzzes the window-state file. Input: the file's text. Checks that every window it restores,
// once fitted to the monitors, has a size and position that become pixel counts without
// overflow (the casts are checked by UBSan) and that stay within the monitors' reach.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugins/WindowStateFile.h"

namespace {
const std::vector<platform::MonitorInfo> kNoMonitors;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto saved = atrium::plugins::parse_window_states(text);
    if (!saved) return 0;
    static const std::vector<platform::MonitorInfo> monitors = {
        {"left", {-1280, 0}, {1280, 1024}, {-1280, 0}, {1280, 1000}, 1, false},
        {"main", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1, true}};
    for (const auto& entry : *saved) {
        for (const auto* present : {&monitors, &kNoMonitors}) {
            auto w = atrium::plugins::fit_to_monitors(entry.second, *present);
            const int width = static_cast<int>(w.width), height = static_cast<int>(w.height);
            if (width < 1 || height < 1 || width > 16384 || height > 16384) std::abort();
            if (w.x && w.y) {
                const int x = static_cast<int>(*w.x), y = static_cast<int>(*w.y);
                if (x < -1280 - width || x > 1920 || y < -height || y > 1080) std::abort();
            }
        }
    }
    return 0;
}
