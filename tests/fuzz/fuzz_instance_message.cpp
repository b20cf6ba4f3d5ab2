// Fuzzes the single-instance hand-over's message, which any process of the user may send to the
// running client. Input: the bytes of one connection. Checks that whatever decodes encodes back
// to the same bytes (one form per message) and that a decoded message never holds more bytes
// than came in.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/SingleInstance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto message = platform::decode_instance_message(bytes);
    if (!message) return 0;
    std::size_t held = message->cwd.size();
    for (const auto& arg : message->args) held += arg.size();
    if (held > size) std::abort();
    if (platform::encode_instance_message(*message) != bytes) std::abort();
    return 0;
}
