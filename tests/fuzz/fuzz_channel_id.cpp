// Fuzzes the channel ids a page passes ("__CHANNEL__:ID") through the command bridge. Input: the
// channel value's text. Checks that exactly the texts of the form "__CHANNEL__:" + decimal
// digits with a value that fits 32 bits are taken, and that the operation gets that id.
#include <cstdint>
#include <optional>
#include <string_view>

#include "BridgeHarness.h"

namespace {

std::optional<std::uint64_t> reference_id(std::string_view text) {
    constexpr std::string_view kPrefix = "__CHANNEL__:";
    if (!text.starts_with(kPrefix) || text.size() == kPrefix.size()) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : text.substr(kPrefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        if (id > 0xFFFFFFFFull) return std::nullopt;
    }
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto& bridge = fuzz::bridge();
    std::optional<std::uint32_t> received;
    bridge.ops.start_native_screen_share_audio =
        [&](atrium::Channel channel, app_lib::NativeScreenShareState&) -> platform::Result<void> {
        received = channel.id();
        return {};
    };
    auto answer = bridge.call("start_native_screen_share_audio",
                              atrium::Json{{"channel", std::string(text)}});
    const auto expected = reference_id(text);
    if (answer.ok != expected.has_value()) std::abort();
    if (expected && received != expected) std::abort();
    return 0;
}
