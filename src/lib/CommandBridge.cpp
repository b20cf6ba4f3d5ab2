#include "lib/CommandBridge.h"

#include <array>
#include <utility>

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

using atrium::ArgReader;
using atrium::Invoke;
using atrium::Json;

// Answers the call with the error of an argument that could not be read; true when it did.
template <typename T>
bool failed(const Result<T>& read, Invoke& call) {
    if (read) return false;
    call.responder.reject(read.error().text);
    return true;
}

void answer(Invoke& call, const Result<void>& result) {
    if (result)
        call.responder.resolve(nullptr);
    else
        call.responder.reject(result.error().text);
}

void answer(Invoke& call, const Result<bool>& result) {
    if (result)
        call.responder.resolve(*result);
    else
        call.responder.reject(result.error().text);
}

void answer_null(Invoke& call) {
    call.responder.resolve(nullptr);
}

// The optional argument "target" of the two capture starts.
Result<std::optional<CaptureTargetSelection>> read_target_arg(const ArgReader& args) {
    return args.optional("target", local_recording::read_capture_target_selection);
}

// ---- Local recording and capture targets ----------------------------------------------------

void invoke_start_local_recording(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ArgReader args(app, call);
    auto quality = args.required("quality", local_recording::read_recording_quality);
    if (failed(quality, call)) return;
    auto recording_dir = args.optional_text("recordingDir");
    if (failed(recording_dir, call)) return;
    auto target = read_target_arg(args);
    if (failed(target, call)) return;
    auto record_mic = args.boolean("recordMic");
    if (failed(record_mic, call)) return;
    auto record_system_audio = args.boolean("recordSystemAudio");
    if (failed(record_system_audio, call)) return;
    auto state = args.state<LocalRecordingState>();
    if (failed(state, call)) return;
    answer(call,
           ops.start_local_recording(app, *quality, std::move(*recording_dir), std::move(*target),
                                     *record_mic, *record_system_audio, **state));
}

void invoke_stop_local_recording(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    auto state = ArgReader(app, call).state<LocalRecordingState>();
    if (failed(state, call)) return;
    answer(call, ops.stop_local_recording(**state));
}

void invoke_local_recording_status(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    auto state = ArgReader(app, call).state<LocalRecordingState>();
    if (failed(state, call)) return;
    call.responder.resolve_json_text(
        local_recording::local_recording_status_json(ops.local_recording_status(**state)));
}

void invoke_open_local_recording_dir(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    auto recording_dir = ArgReader(app, call).optional_text("recordingDir");
    if (failed(recording_dir, call)) return;
    answer(call, ops.open_local_recording_dir(app, std::move(*recording_dir)));
}

void invoke_push_mic_audio_chunk(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ArgReader args(app, call);
    auto chunk = args.bytes("chunk");
    if (failed(chunk, call)) return;
    auto state = args.state<LocalRecordingState>();
    if (failed(state, call)) return;
    ops.push_mic_audio_chunk(std::move(*chunk), **state);
    answer_null(call);
}

// The one asynchronous command: the scan runs on a task of the runtime, which answers the
// call when it ends; the main thread goes on at once. The task waits for the whole scan, so it
// runs on the blocking pool: on a worker, a few scans would hold up every page event.
void invoke_list_capture_targets(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    (void)app.runtime().spawn_blocking(
        [app, responder = call.responder, list = ops.list_capture_targets] {
            auto targets = list(app);
            if (!targets) {
                responder.reject(targets.error().text);
                return;
            }
            std::string json;
            local_recording::write_capture_targets_json(json, *targets);
            responder.resolve_json_text(std::move(json));
        });
}

// ---- Native screen share ---------------------------------------------------------------------

void invoke_start_native_screen_share(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ArgReader args(app, call);
    auto target = read_target_arg(args);
    if (failed(target, call)) return;
    auto fps = args.u32("fps");
    if (failed(fps, call)) return;
    auto channel = args.channel("channel");
    if (failed(channel, call)) return;
    auto state = args.state<NativeScreenShareState>();
    if (failed(state, call)) return;
    answer(call,
           ops.start_native_screen_share(std::move(*target), *fps, std::move(*channel), **state));
}

void invoke_stop_native_screen_share(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    auto state = ArgReader(app, call).state<NativeScreenShareState>();
    if (failed(state, call)) return;
    answer(call, ops.stop_native_screen_share(**state));
}

void invoke_ack_native_screen_share_frame(AppHandle& app, Invoke& call,
                                          const CommandOperations& ops) {
    auto state = ArgReader(app, call).state<NativeScreenShareState>();
    if (failed(state, call)) return;
    ops.ack_native_screen_share_frame(**state);
    answer_null(call);
}

void invoke_start_native_screen_share_audio(AppHandle& app, Invoke& call,
                                            const CommandOperations& ops) {
    ArgReader args(app, call);
    auto channel = args.channel("channel");
    if (failed(channel, call)) return;
    auto state = args.state<NativeScreenShareState>();
    if (failed(state, call)) return;
    answer(call, ops.start_native_screen_share_audio(std::move(*channel), **state));
}

void invoke_stop_native_screen_share_audio(AppHandle& app, Invoke& call,
                                           const CommandOperations& ops) {
    auto state = ArgReader(app, call).state<NativeScreenShareState>();
    if (failed(state, call)) return;
    ops.stop_native_screen_share_audio(**state);
    answer_null(call);
}

// ---- Capture test ----------------------------------------------------------------------------

void invoke_capture_spike_grab_frames(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ArgReader args(app, call);
    auto filter = args.optional_text("windowTitleContains");
    if (failed(filter, call)) return;
    auto output_dir = args.text("outputDir");
    if (failed(output_dir, call)) return;
    auto count = args.u32("count");
    if (failed(count, call)) return;
    auto paths = ops.capture_spike_grab_frames(std::move(*filter), std::move(*output_dir), *count);
    if (!paths) {
        call.responder.reject(paths.error().text);
        return;
    }
    call.responder.resolve(Json(*paths));
}

// ---- Screen annotation -----------------------------------------------------------------------

void invoke_open_annotation_overlay(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    auto monitor_index = ArgReader(app, call).optional_u64("monitorIndex");
    if (failed(monitor_index, call)) return;
    answer(call, ops.open_annotation_overlay(app, *monitor_index));
}

void invoke_prewarm_annotation_overlay(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    auto monitor_index = ArgReader(app, call).optional_u64("monitorIndex");
    if (failed(monitor_index, call)) return;
    answer(call, ops.prewarm_annotation_overlay(app, *monitor_index));
}

void invoke_close_annotation_overlay(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    answer(call, ops.close_annotation_overlay(app));
}

void invoke_set_annotation_interactive(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ArgReader args(app, call);
    auto interactive = args.boolean("interactive");
    if (failed(interactive, call)) return;
    auto keep_visible = args.boolean("keepVisible");
    if (failed(keep_visible, call)) return;
    answer(call, ops.set_annotation_interactive(app, *interactive, *keep_visible));
}

void invoke_is_annotation_canvas_visible(AppHandle& app, Invoke& call,
                                         const CommandOperations& ops) {
    answer(call, ops.is_annotation_canvas_visible(app));
}

void invoke_is_annotation_toolbar_visible(AppHandle& app, Invoke& call,
                                          const CommandOperations& ops) {
    answer(call, ops.is_annotation_toolbar_visible(app));
}

// ---- Remote control --------------------------------------------------------------------------

// Releasing first when switched off (its error dropped), then one sequentially consistent
// store of the flag; never fails.
void invoke_remote_control_set_enabled(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ArgReader args(app, call);
    auto enabled = args.boolean("enabled");
    if (failed(enabled, call)) return;
    auto state = args.state<RemoteControlState>();
    if (failed(state, call)) return;
    if (!*enabled) (void)ops.remote_control_release_all(**state);
    (*state)->enabled.store(*enabled, std::memory_order_seq_cst);
    answer_null(call);
}

void invoke_remote_control_release_all(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    auto state = ArgReader(app, call).state<RemoteControlState>();
    if (failed(state, call)) return;
    answer(call, ops.remote_control_release_all(**state));
}

void invoke_remote_control_show_frame(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ArgReader args(app, call);
    auto x = args.i32("x");
    if (failed(x, call)) return;
    auto y = args.i32("y");
    if (failed(y, call)) return;
    auto width = args.u32("width");
    if (failed(width, call)) return;
    auto height = args.u32("height");
    if (failed(height, call)) return;
    answer(call, ops.remote_control_show_frame(app, *x, *y, *width, *height));
}

void invoke_remote_control_hide_frame(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ops.remote_control_hide_frame(app);
    answer_null(call);
}

void invoke_remote_control_set_tray_active(AppHandle& app, Invoke& call,
                                           const CommandOperations& ops) {
    auto active = ArgReader(app, call).boolean("active");
    if (failed(active, call)) return;
    ops.remote_control_set_tray_active(app, *active);
    answer_null(call);
}

void invoke_remote_control_inject_mouse_move(AppHandle& app, Invoke& call,
                                             const CommandOperations& ops) {
    ArgReader args(app, call);
    auto x = args.i32("x");
    if (failed(x, call)) return;
    auto y = args.i32("y");
    if (failed(y, call)) return;
    auto state = args.state<RemoteControlState>();
    if (failed(state, call)) return;
    answer(call, ops.remote_control_inject_mouse_move(*x, *y, **state));
}

void invoke_remote_control_inject_mouse_button(AppHandle& app, Invoke& call,
                                               const CommandOperations& ops) {
    ArgReader args(app, call);
    auto button = args.text("button");
    if (failed(button, call)) return;
    auto pressed = args.boolean("pressed");
    if (failed(pressed, call)) return;
    auto x = args.i32("x");
    if (failed(x, call)) return;
    auto y = args.i32("y");
    if (failed(y, call)) return;
    auto state = args.state<RemoteControlState>();
    if (failed(state, call)) return;
    answer(call,
           ops.remote_control_inject_mouse_button(std::move(*button), *pressed, *x, *y, **state));
}

// Admission against the pointer-move limiter, then the injector's scroll; nothing is recorded
// in the held inputs or the pointer position.
void invoke_remote_control_inject_scroll(AppHandle& app, Invoke& call,
                                         const CommandOperations& ops) {
    ArgReader args(app, call);
    auto delta_x = args.f64("deltaX");
    if (failed(delta_x, call)) return;
    auto delta_y = args.f64("deltaY");
    if (failed(delta_y, call)) return;
    auto state = args.state<RemoteControlState>();
    if (failed(state, call)) return;
    auto injector = ops.admit_remote_input(**state, (*state)->move_limiter);
    if (!injector) {
        call.responder.reject(injector.error().text);
        return;
    }
    answer(call, (*injector)->scroll(*delta_x, *delta_y));
}

void invoke_remote_control_inject_key(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ArgReader args(app, call);
    auto code = args.text("code");
    if (failed(code, call)) return;
    auto pressed = args.boolean("pressed");
    if (failed(pressed, call)) return;
    auto key = args.optional_text("key");
    if (failed(key, call)) return;
    auto mods = args.optional_u8("mods");
    if (failed(mods, call)) return;
    auto mode = args.optional_text("mode");
    if (failed(mode, call)) return;
    auto state = args.state<RemoteControlState>();
    if (failed(state, call)) return;
    answer(call, ops.remote_control_inject_key(std::move(*code), *pressed, std::move(*key), *mods,
                                               std::move(*mode), **state));
}

// Reads nothing, opens nothing, changes nothing.
void invoke_remote_control_open_permission_settings(AppHandle&, Invoke& call,
                                                    const CommandOperations&) {
    answer_null(call);
}

// Reads nothing, changes nothing.
void invoke_remote_control_input_permission(AppHandle&, Invoke& call, const CommandOperations&) {
    call.responder.resolve(true);
}

// ---- Video overlay test window ---------------------------------------------------------------

void invoke_start_overlay_spike(AppHandle&, Invoke& call, const CommandOperations& ops) {
    answer(call, ops.start_overlay_spike());
}

void invoke_stop_overlay_spike(AppHandle&, Invoke& call, const CommandOperations& ops) {
    ops.stop_overlay_spike();
    answer_null(call);
}

void invoke_update_overlay_rect(AppHandle& app, Invoke& call, const CommandOperations& ops) {
    ArgReader args(app, call);
    auto x = args.i32("x");
    if (failed(x, call)) return;
    auto y = args.i32("y");
    if (failed(y, call)) return;
    auto width = args.i32("width");
    if (failed(width, call)) return;
    auto height = args.i32("height");
    if (failed(height, call)) return;
    answer(call, ops.update_overlay_rect(*x, *y, *width, *height));
}

using Adapter = void (*)(AppHandle&, Invoke&, const CommandOperations&);

constexpr std::array<std::pair<std::string_view, Adapter>, 32> kCommands{{
    {"start_local_recording", invoke_start_local_recording},
    {"stop_local_recording", invoke_stop_local_recording},
    {"local_recording_status", invoke_local_recording_status},
    {"open_local_recording_dir", invoke_open_local_recording_dir},
    {"push_mic_audio_chunk", invoke_push_mic_audio_chunk},
    {"list_capture_targets", invoke_list_capture_targets},
    {"start_native_screen_share", invoke_start_native_screen_share},
    {"stop_native_screen_share", invoke_stop_native_screen_share},
    {"ack_native_screen_share_frame", invoke_ack_native_screen_share_frame},
    {"start_native_screen_share_audio", invoke_start_native_screen_share_audio},
    {"stop_native_screen_share_audio", invoke_stop_native_screen_share_audio},
    {"capture_spike_grab_frames", invoke_capture_spike_grab_frames},
    {"open_annotation_overlay", invoke_open_annotation_overlay},
    {"prewarm_annotation_overlay", invoke_prewarm_annotation_overlay},
    {"close_annotation_overlay", invoke_close_annotation_overlay},
    {"set_annotation_interactive", invoke_set_annotation_interactive},
    {"is_annotation_canvas_visible", invoke_is_annotation_canvas_visible},
    {"is_annotation_toolbar_visible", invoke_is_annotation_toolbar_visible},
    {"remote_control_set_enabled", invoke_remote_control_set_enabled},
    {"remote_control_release_all", invoke_remote_control_release_all},
    {"remote_control_show_frame", invoke_remote_control_show_frame},
    {"remote_control_hide_frame", invoke_remote_control_hide_frame},
    {"remote_control_set_tray_active", invoke_remote_control_set_tray_active},
    {"remote_control_inject_mouse_move", invoke_remote_control_inject_mouse_move},
    {"remote_control_inject_mouse_button", invoke_remote_control_inject_mouse_button},
    {"remote_control_inject_scroll", invoke_remote_control_inject_scroll},
    {"remote_control_inject_key", invoke_remote_control_inject_key},
    {"remote_control_open_permission_settings", invoke_remote_control_open_permission_settings},
    {"remote_control_input_permission", invoke_remote_control_input_permission},
    {"start_overlay_spike", invoke_start_overlay_spike},
    {"stop_overlay_spike", invoke_stop_overlay_spike},
    {"update_overlay_rect", invoke_update_overlay_rect},
}};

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
        o.capture_spike_grab_frames = [](std::optional<std::string> window_title_contains, std::string output_dir,
                                         std::uint32_t count) {
            return capture_spike::capture_spike_grab_frames(window_title_contains, output_dir, count);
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
            adapter(app, call, ops);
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
