// Fuzzes the payload of the "desktop://set-close-to-tray" event a page emits. Input: the payload
// text. Checks that the flag changes only to a boolean the payload spells out, and never for a
// payload that is neither a boolean nor an object.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/CloseToTray.h"

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const auto body = trimmed(payload);
    for (bool before : {false, true}) {
        std::atomic<bool> flag{before};
        app_lib::on_set_close_to_tray(flag, atrium::Event{app_lib::kSetCloseToTrayEvent, payload});
        const bool after = flag.load();
        if (after == before) continue;
        if (payload.find(after ? "true" : "false") == std::string::npos) std::abort();
        if (body != (after ? "true" : "false") && !body.starts_with('{')) std::abort();
    }
    return 0;
}
