// Fuzzes the capture target selections a page passes. Input: JSON text. Checks that a selection
// read from it writes and reads back to the same selection, and that the bridge hands the share
// and the recording exactly that selection (or answers an error where the reader fails).
#include <cstdint>
#include <optional>
#include <string>

#include "BridgeHarness.h"
#include "atrium/JsonRead.h"
#include "local_recording/CaptureTargetJson.h"

namespace lr = app_lib::local_recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As the framework reads a page's call body.
    auto parsed =
        atrium::json_read::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const auto& value = *parsed;

    auto selection = lr::read_capture_target_selection(value);
    if (selection) {
        std::string text;
        lr::write_capture_target_selection_json(text, *selection);
        auto again = lr::read_capture_target_selection(atrium::Json::parse(text));
        if (!again || *again != *selection) std::abort();
    }

    auto& bridge = fuzz::bridge();
    std::optional<std::optional<app_lib::CaptureTargetSelection>> share_got, recording_got;
    bridge.ops.start_native_screen_share = [&](std::optional<app_lib::CaptureTargetSelection> t,
                                               std::uint32_t, atrium::Channel,
                                               app_lib::NativeScreenShareState&) {
        share_got = std::move(t);
        return platform::Result<void>{};
    };
    bridge.ops.start_local_recording =
        [&](const app_lib::AppHandle&, app_lib::RecordingQuality, std::optional<std::string>,
            std::optional<app_lib::CaptureTargetSelection> t, bool, bool,
            app_lib::LocalRecordingState&, app_lib::local_recording::StartAnswer answer) {
            recording_got = std::move(t);
            answer({});
        };
    auto share =
        bridge.call("start_native_screen_share",
                    atrium::Json{{"target", value}, {"fps", 30}, {"channel", "__CHANNEL__:1"}});
    auto recording =
        bridge.call("start_local_recording", atrium::Json{{"quality", "balanced"},
                                                          {"target", value},
                                                          {"recordMic", false},
                                                          {"recordSystemAudio", false}});
    // null is an absent target; anything else must read as the reader reads it alone.
    const bool taken = value.is_null() || selection.has_value();
    if (share.ok != taken || recording.ok != taken) std::abort();
    if (taken) {
        const std::optional<app_lib::CaptureTargetSelection> expected =
            value.is_null() ? std::nullopt : std::optional(*selection);
        if (!share_got || *share_got != expected) std::abort();
        if (!recording_got || *recording_got != expected) std::abort();
    }
    return 0;
}
