#include "lib/CommandBridge.h"

#include <array>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "atrium/Args.h"
#include "capture_spike/CaptureSpike.h"
#include "local_recording/CaptureTargetJson.h"
#include "local_recording/LocalRecording.h"
#include "native_screen_share/NativeScreenShare.h"
#include "remote_control/RemoteControlCommands.h"
#include "screen_annotation/AnnotationCommands.h"
#include "video_overlay_spike/VideoOverlaySpike.h"

namespace app_lib {
namespace {

using atrium::Args;
using atrium::Invoke;
using atrium::Json;
using Ops = CommandOperations;

// A page's clock counts from the page's load: a thousand years of it, at most.
constexpr double kLongestPageTimeMs = 3.2e13;

// What an adapter answers: a JSON value, a JSON text written elsewhere (member order kept), or
// nothing yet because a task answers the call later.
struct JsonText {
    std::string text;
};
struct AnsweredLater {};
using Reply = std::variant<Json, JsonText, AnsweredLater>;

// The answer of an operation: null for none, else its value.
template <typename T>
Result<Reply> reply(Result<T> result) {
    if (!result) return tl::unexpected(std::move(result).error());
    if constexpr (std::is_void_v<T>)
        return Json();
    else
        return Json(std::move(*result));
}

// The optional argument "target" of the two capture starts.
Result<std::optional<CaptureTargetSelection>> read_target_arg(const Args& args) {
    return args.optional("target", local_recording::read_capture_target_selection);
}

// The reply of an operation that may answer nothing (null).
template <typename Run>
Result<Reply> run_op(Run run) {
    if constexpr (std::is_void_v<decltype(run())>) {
        run();
        return Json();
    } else {
        return reply(run());
    }
}

// An operation on the managed state S alone.
template <typename S, auto Op>
Result<Reply> on_state(AppHandle&, const Args& args, const Ops& ops) {
    TRY(state, args.state<S>());
    return run_op([&] { return (ops.*Op)(*state); });
}

// An operation on the app alone.
template <auto Op>
Result<Reply> on_app(AppHandle& app, const Args&, const Ops& ops) {
    return run_op([&] { return (ops.*Op)(app); });
}

// ---- Local recording and capture targets ----------------------------------------------------

// The answer of an operation that answers later, from another thread: null, or its error text.
std::function<void(Result<void>)> answer_later(const Args& args) {
    return [responder = args.call().responder](Result<void> result) {
        if (result)
            responder.resolve(Json());
        else
            responder.reject(result.error().text);
    };
}

// Answered once the steps are done, from the blocking pool; the main thread goes on.
Result<Reply> start_local_recording(AppHandle& app, const Args& args, const Ops& ops) {
    TRY(quality, args.required("quality", local_recording::read_recording_quality));
    TRY(recording_dir, args.optional_text("recordingDir"));
    TRY(target, read_target_arg(args));
    TRY(record_mic, args.boolean("recordMic"));
    TRY(record_system_audio, args.boolean("recordSystemAudio"));
    TRY(state, args.state<LocalRecordingState>());
    ops.start_local_recording(app, quality, std::move(recording_dir), std::move(target), record_mic,
                              record_system_audio, *state, answer_later(args));
    return AnsweredLater{};
}

// Answered once the file is finished, from the thread that finishes it; the main thread goes on.
Result<Reply> stop_local_recording(AppHandle&, const Args& args, const Ops& ops) {
    TRY(state, args.state<LocalRecordingState>());
    ops.stop_local_recording(*state, answer_later(args));
    return AnsweredLater{};
}

Result<Reply> local_recording_status(AppHandle&, const Args& args, const Ops& ops) {
    TRY(state, args.state<LocalRecordingState>());
    return JsonText{
        local_recording::local_recording_status_json(ops.local_recording_status(*state))};
}

Result<Reply> open_local_recording_dir(AppHandle& app, const Args& args, const Ops& ops) {
    TRY(recording_dir, args.optional_text("recordingDir"));
    return reply(ops.open_local_recording_dir(app, std::move(recording_dir)));
}

Result<Reply> push_mic_audio_chunk(AppHandle&, const Args& args, const Ops& ops) {
    TRY(chunk, args.bytes("chunk"));
    // The page's own time of the chunk's first sample, in milliseconds, when it gives it.
    TRY(time, args.optional("time", atrium::json_read::read_f64));
    if (time && !(std::abs(*time) < kLongestPageTimeMs))
        return tl::unexpected(args.error("time", "expected milliseconds of the page's clock"));
    TRY(state, args.state<LocalRecordingState>());
    ops.push_mic_audio_chunk(std::move(chunk), time, *state);
    return Json();
}

// The scan runs on a task of the runtime, which answers the call when it ends; the main thread
// goes on at once. The task waits for the whole scan, so it
// runs on the blocking pool: on a worker, a few scans would hold up every page event.
Result<Reply> list_capture_targets(AppHandle& app, const Args& args, const Ops& ops) {
    (void)app.runtime().spawn_blocking(
        [app, responder = args.call().responder, list = ops.list_capture_targets] {
            auto targets = list(app);
            if (!targets) {
                responder.reject(targets.error().text);
                return;
            }
            std::string json;
            local_recording::write_capture_targets_json(json, *targets);
            responder.resolve_json_text(std::move(json));
        });
    return AnsweredLater{};
}

// ---- Native screen share ---------------------------------------------------------------------

Result<Reply> start_native_screen_share(AppHandle&, const Args& args, const Ops& ops) {
    TRY(target, read_target_arg(args));
    TRY(fps, args.u32("fps"));
    TRY(channel, args.channel("channel"));
    TRY(state, args.state<NativeScreenShareState>());
    return reply(ops.start_native_screen_share(std::move(target), fps, std::move(channel), *state));
}

Result<Reply> start_native_screen_share_audio(AppHandle&, const Args& args, const Ops& ops) {
    TRY(channel, args.channel("channel"));
    TRY(state, args.state<NativeScreenShareState>());
    return reply(ops.start_native_screen_share_audio(std::move(channel), *state));
}

// ---- Capture test ----------------------------------------------------------------------------

Result<Reply> capture_spike_grab_frames(AppHandle&, const Args& args, const Ops& ops) {
    TRY(filter, args.optional_text("windowTitleContains"));
    TRY(output_dir, args.text("outputDir"));
    TRY(count, args.u32("count"));
    return reply(ops.capture_spike_grab_frames(std::move(filter), std::move(output_dir), count));
}

// ---- Screen annotation -----------------------------------------------------------------------

Result<Reply> open_annotation_overlay(AppHandle& app, const Args& args, const Ops& ops) {
    TRY(monitor_index, args.optional_u64("monitorIndex"));
    return reply(ops.open_annotation_overlay(app, monitor_index));
}

Result<Reply> prewarm_annotation_overlay(AppHandle& app, const Args& args, const Ops& ops) {
    TRY(monitor_index, args.optional_u64("monitorIndex"));
    return reply(ops.prewarm_annotation_overlay(app, monitor_index));
}

Result<Reply> set_annotation_interactive(AppHandle& app, const Args& args, const Ops& ops) {
    TRY(interactive, args.boolean("interactive"));
    TRY(keep_visible, args.boolean("keepVisible"));
    return reply(ops.set_annotation_interactive(app, interactive, keep_visible));
}

// ---- Remote control --------------------------------------------------------------------------

// Releasing first when switched off (its error dropped), then one sequentially consistent
// store of the flag; never fails.
Result<Reply> remote_control_set_enabled(AppHandle&, const Args& args, const Ops& ops) {
    TRY(enabled, args.boolean("enabled"));
    TRY(state, args.state<RemoteControlState>());
    if (!enabled) (void)ops.remote_control_release_all(*state);
    state->enabled.store(enabled, std::memory_order_seq_cst);
    return Json();
}

Result<Reply> remote_control_show_frame(AppHandle& app, const Args& args, const Ops& ops) {
    TRY(x, args.i32("x"));
    TRY(y, args.i32("y"));
    TRY(width, args.u32("width"));
    TRY(height, args.u32("height"));
    return reply(ops.remote_control_show_frame(app, x, y, width, height));
}

Result<Reply> remote_control_set_tray_active(AppHandle& app, const Args& args, const Ops& ops) {
    TRY(active, args.boolean("active"));
    ops.remote_control_set_tray_active(app, active);
    return Json();
}

Result<Reply> remote_control_inject_mouse_move(AppHandle&, const Args& args, const Ops& ops) {
    TRY(x, args.i32("x"));
    TRY(y, args.i32("y"));
    TRY(state, args.state<RemoteControlState>());
    return reply(ops.remote_control_inject_mouse_move(x, y, *state));
}

Result<Reply> remote_control_inject_mouse_button(AppHandle&, const Args& args, const Ops& ops) {
    TRY(button, args.text("button"));
    TRY(pressed, args.boolean("pressed"));
    TRY(x, args.i32("x"));
    TRY(y, args.i32("y"));
    TRY(state, args.state<RemoteControlState>());
    return reply(ops.remote_control_inject_mouse_button(std::move(button), pressed, x, y, *state));
}

// Admission against the pointer-move limiter, then the injector's scroll; nothing is recorded
// in the held inputs or the pointer position.
Result<Reply> remote_control_inject_scroll(AppHandle&, const Args& args, const Ops& ops) {
    TRY(delta_x, args.number("deltaX"));
    TRY(delta_y, args.number("deltaY"));
    TRY(state, args.state<RemoteControlState>());
    TRY(injector, ops.admit_remote_input(*state, state->move_limiter));
    return reply(injector->scroll(delta_x, delta_y));
}

Result<Reply> remote_control_inject_key(AppHandle&, const Args& args, const Ops& ops) {
    TRY(code, args.text("code"));
    TRY(pressed, args.boolean("pressed"));
    TRY(key, args.optional_text("key"));
    TRY(mods, args.optional_u8("mods"));
    TRY(mode, args.optional_text("mode"));
    TRY(state, args.state<RemoteControlState>());
    return reply(ops.remote_control_inject_key(std::move(code), pressed, std::move(key), mods,
                                               std::move(mode), *state));
}

// Reads nothing, opens nothing, changes nothing.
Result<Reply> remote_control_open_permission_settings(AppHandle&, const Args&, const Ops&) {
    return Json();
}

// Reads nothing, changes nothing.
Result<Reply> remote_control_input_permission(AppHandle&, const Args&, const Ops&) {
    return Json(true);
}

// ---- Video overlay test window ---------------------------------------------------------------

Result<Reply> start_overlay_spike(AppHandle&, const Args&, const Ops& ops) {
    return reply(ops.start_overlay_spike());
}

Result<Reply> stop_overlay_spike(AppHandle&, const Args&, const Ops& ops) {
    ops.stop_overlay_spike();
    return Json();
}

Result<Reply> update_overlay_rect(AppHandle&, const Args& args, const Ops& ops) {
    TRY(x, args.i32("x"));
    TRY(y, args.i32("y"));
    TRY(width, args.i32("width"));
    TRY(height, args.i32("height"));
    return reply(ops.update_overlay_rect(x, y, width, height));
}

using Adapter = Result<Reply> (*)(AppHandle&, const Args&, const Ops&);

constexpr std::array<std::pair<std::string_view, Adapter>, 32> kCommands{{
    {"start_local_recording", start_local_recording},
    {"stop_local_recording", stop_local_recording},
    {"local_recording_status", local_recording_status},
    {"open_local_recording_dir", open_local_recording_dir},
    {"push_mic_audio_chunk", push_mic_audio_chunk},
    {"list_capture_targets", list_capture_targets},
    {"start_native_screen_share", start_native_screen_share},
    {"stop_native_screen_share", on_state<NativeScreenShareState, &Ops::stop_native_screen_share>},
    {"ack_native_screen_share_frame",
     on_state<NativeScreenShareState, &Ops::ack_native_screen_share_frame>},
    {"start_native_screen_share_audio", start_native_screen_share_audio},
    {"stop_native_screen_share_audio",
     on_state<NativeScreenShareState, &Ops::stop_native_screen_share_audio>},
    {"capture_spike_grab_frames", capture_spike_grab_frames},
    {"open_annotation_overlay", open_annotation_overlay},
    {"prewarm_annotation_overlay", prewarm_annotation_overlay},
    {"close_annotation_overlay", on_app<&Ops::close_annotation_overlay>},
    {"set_annotation_interactive", set_annotation_interactive},
    {"is_annotation_canvas_visible", on_app<&Ops::is_annotation_canvas_visible>},
    {"is_annotation_toolbar_visible", on_app<&Ops::is_annotation_toolbar_visible>},
    {"remote_control_set_enabled", remote_control_set_enabled},
    {"remote_control_release_all", on_state<RemoteControlState, &Ops::remote_control_release_all>},
    {"remote_control_show_frame", remote_control_show_frame},
    {"remote_control_hide_frame", on_app<&Ops::remote_control_hide_frame>},
    {"remote_control_set_tray_active", remote_control_set_tray_active},
    {"remote_control_inject_mouse_move", remote_control_inject_mouse_move},
    {"remote_control_inject_mouse_button", remote_control_inject_mouse_button},
    {"remote_control_inject_scroll", remote_control_inject_scroll},
    {"remote_control_inject_key", remote_control_inject_key},
    {"remote_control_open_permission_settings", remote_control_open_permission_settings},
    {"remote_control_input_permission", remote_control_input_permission},
    {"start_overlay_spike", start_overlay_spike},
    {"stop_overlay_spike", stop_overlay_spike},
    {"update_overlay_rect", update_overlay_rect},
}};

// Runs the adapter and answers the call with its reply or its error.
void run(Adapter adapter, AppHandle& app, Invoke& call, const Ops& ops) {
    auto answer = adapter(app, Args(app, call), ops);
    if (!answer) return call.responder.reject(answer.error().text);
    if (auto* value = std::get_if<Json>(&*answer)) call.responder.resolve(*value);
    if (auto* text = std::get_if<JsonText>(&*answer))
        call.responder.resolve_json_text(std::move(text->text));
}

}  // namespace

const CommandOperations& default_operations() {
    static const CommandOperations ops = [] {
        namespace lr = local_recording;
        namespace ss = native_screen_share;
        namespace rc = remote_control;
        namespace sa = screen_annotation;
        namespace vo = video_overlay_spike;
        CommandOperations o;
        o.start_local_recording = lr::start_local_recording;
        o.stop_local_recording = lr::stop_local_recording;
        o.local_recording_status = lr::local_recording_status;
        o.open_local_recording_dir = lr::open_local_recording_dir;
        o.push_mic_audio_chunk = lr::push_mic_audio_chunk;
        o.list_capture_targets = lr::list_capture_targets;
        o.start_native_screen_share = ss::start_native_screen_share;
        o.stop_native_screen_share = ss::stop_native_screen_share;
        o.ack_native_screen_share_frame = ss::ack_native_screen_share_frame;
        o.start_native_screen_share_audio = ss::start_native_screen_share_audio;
        o.stop_native_screen_share_audio = ss::stop_native_screen_share_audio;
        o.capture_spike_grab_frames = [](std::optional<std::string> window_title_contains,
                                         std::string output_dir, std::uint32_t count) {
            return capture_spike::capture_spike_grab_frames(window_title_contains, output_dir,
                                                            count);
        };
        o.open_annotation_overlay = sa::open_annotation_overlay;
        o.prewarm_annotation_overlay = sa::prewarm_annotation_overlay;
        o.close_annotation_overlay = sa::close_annotation_overlay;
        o.set_annotation_interactive = sa::set_annotation_interactive;
        o.is_annotation_canvas_visible = sa::is_annotation_canvas_visible;
        o.is_annotation_toolbar_visible = sa::is_annotation_toolbar_visible;
        o.admit_remote_input = rc::admit_remote_input;
        o.remote_control_release_all = rc::remote_control_release_all;
        o.remote_control_show_frame = rc::remote_control_show_frame;
        o.remote_control_hide_frame = rc::remote_control_hide_frame;
        o.remote_control_set_tray_active = rc::remote_control_set_tray_active;
        o.remote_control_inject_mouse_move = rc::remote_control_inject_mouse_move;
        o.remote_control_inject_mouse_button = rc::remote_control_inject_mouse_button;
        o.remote_control_inject_key = rc::remote_control_inject_key;
        o.start_overlay_spike = vo::start_overlay_spike;
        o.stop_overlay_spike = vo::stop_overlay_spike;
        o.update_overlay_rect = vo::update_overlay_rect;
        return o;
    }();
    return ops;
}

bool dispatch_command(AppHandle& app, atrium::Invoke& call, const CommandOperations& ops) {
    for (const auto& [name, adapter] : kCommands) {
        if (name == call.command) {
            run(adapter, app, call, ops);
            return true;
        }
    }
    return false;
}

bool invoke_handler(AppHandle& app, atrium::Invoke& call) {
    return dispatch_command(app, call, default_operations());
}

const std::vector<std::string_view>& command_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& [name, adapter] : kCommands) out.push_back(name);
        return out;
    }();
    return names;
}

}  // namespace app_lib
