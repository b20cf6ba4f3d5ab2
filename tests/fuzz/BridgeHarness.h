// The command bridge for the fuzz targets: an application on the fake back end with the three
// managed states, the calling page, and operations that do nothing and succeed (the scroll's
// admission refuses, so no input is injected). Each call goes through dispatch_command, the
// public handler with the operations given; the harness checks that every call of the 32 is
// taken and answered exactly once with a JSON text.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "platform/fake/FakeDesktop.h"

namespace fuzz {

// An operation that ignores its arguments and answers `R{}`: success, an empty list, Idle.
template <typename R, typename... A>
void stub(std::function<R(A...)>& op) {
    op = [](A...) { return R{}; };
}
template <typename... A>
void stub(std::function<void(A...)>& op) {
    op = [](A...) {};
}

class Bridge {
  public:
    Bridge() {
        atrium::Builder builder;
        remote_ = std::make_shared<app_lib::RemoteControlState>(nullptr);
        if (!builder.manage(recording_) || !builder.manage(share_) || !builder.manage(remote_))
            std::abort();
        atrium::AppContext context;
        context.config.identifier = "fuzz.bridge";
        auto app = builder.build(std::move(context));
        if (!app) std::abort();
        app_.emplace(std::move(*app));

        auto& o = ops;
        o.start_local_recording = [](const app_lib::AppHandle&, app_lib::RecordingQuality,
                                     std::optional<std::string>,
                                     std::optional<app_lib::CaptureTargetSelection>, bool, bool,
                                     app_lib::LocalRecordingState&,
                                     app_lib::local_recording::StartAnswer answer) { answer({}); };
        o.stop_local_recording = [](auto&, auto answer) { answer({}); };
        stub(o.local_recording_status);
        stub(o.open_local_recording_dir);
        stub(o.push_mic_audio_chunk);
        stub(o.list_capture_targets);
        stub(o.start_native_screen_share);
        stub(o.stop_native_screen_share);
        stub(o.ack_native_screen_share_frame);
        stub(o.start_native_screen_share_audio);
        stub(o.stop_native_screen_share_audio);
        stub(o.capture_spike_grab_frames);
        stub(o.open_annotation_overlay);
        stub(o.prewarm_annotation_overlay);
        stub(o.close_annotation_overlay);
        stub(o.set_annotation_interactive);
        stub(o.is_annotation_canvas_visible);
        stub(o.is_annotation_toolbar_visible);
        o.admit_remote_input = [](app_lib::RemoteControlState&, app_lib::RateLimiter&)
            -> platform::Result<app_lib::InputInjector*> { return platform::fail("refused"); };
        stub(o.remote_control_release_all);
        stub(o.remote_control_show_frame);
        stub(o.remote_control_hide_frame);
        stub(o.remote_control_set_tray_active);
        stub(o.remote_control_inject_mouse_move);
        stub(o.remote_control_inject_mouse_button);
        stub(o.remote_control_inject_key);
        stub(o.start_overlay_spike);
        stub(o.stop_overlay_spike);
        stub(o.update_overlay_rect);
    }

    // Runs `command` with `body` as a page's call; answers its one answer.
    platform::fake::FakeCall::Answer call(std::string_view command, atrium::InvokeBody body) {
        auto answer = std::make_shared<platform::fake::FakeCall>();
        {
            atrium::Invoke call{std::string(command),
                                std::move(body),
                                "main",
                                "main",
                                "atrium://localhost",
                                atrium::Responder::with_text([answer](bool ok, std::string json) {
                                    answer->answer(ok, std::move(json));
                                }),
                                page_};
            if (!app_lib::dispatch_command(app_->handle(), call, ops)) std::abort();
        }
        auto got = answer->wait(std::chrono::seconds(10));
        if (!got || answer->answer_count() != 1) std::abort();
        auto json = atrium::Json::parse(got->json, nullptr, false);
        if (json.is_discarded()) std::abort();
        if (!got->ok && !json.is_string()) std::abort();  // every failure is an error text
        return *got;
    }

    app_lib::CommandOperations ops;

  private:
    std::shared_ptr<app_lib::LocalRecordingState> recording_ =
        std::make_shared<app_lib::LocalRecordingState>();
    std::shared_ptr<app_lib::NativeScreenShareState> share_ =
        std::make_shared<app_lib::NativeScreenShareState>();
    std::shared_ptr<app_lib::RemoteControlState> remote_;
    std::shared_ptr<platform::fake::FakePage> page_ =
        std::make_shared<platform::fake::FakePage>("doc", "atrium://localhost/");
    std::optional<atrium::App> app_;
};

// The one harness of a fuzz target, made on first use and kept for the process.
inline Bridge& bridge() {
    static auto* instance = new Bridge;
    return *instance;
}

}  // namespace fuzz
