// Fuzzes the arguments of the 32 commands through the command bridge. Input: one byte choosing
// the command (its low five bits), then the body: JSON text, or raw bytes when the byte's top
// bit is set. Checks that every call is answered exactly once, with a JSON value or an error
// text, whatever its arguments.
#include <cstdint>
#include <vector>

#include "BridgeHarness.h"
#include "atrium/JsonRead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& names = app_lib::command_names();
    const auto command = names[data[0] % names.size()];
    atrium::InvokeBody body;
    if (data[0] & 0x80) {
        body = std::vector<std::uint8_t>(data + 1, data + size);
    } else {
        // The framework answers a body that is not JSON, or nested too deep, before any command
        // sees it.
        auto json = atrium::json_read::parse(
            std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        if (!json) return 0;
        body = std::move(*json);
    }
    (void)fuzz::bridge().call(command, std::move(body));
    return 0;
}
