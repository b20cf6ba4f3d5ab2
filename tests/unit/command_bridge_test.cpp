// The command bridge driven directly: selection by name, argument reading with its texts, state
// lookup, answers, the bridge's own command bodies and the asynchronous command. The operations
// are recorders, so each case also shows what the operation received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <thread>

#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "platform/fake/FakeDesktop.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;
using app_lib::CommandOperations;
using app_lib::InputInjector;
using app_lib::LocalRecordingState;
using app_lib::NativeScreenShareState;
using app_lib::RemoteControlState;
using platform::Result;

// Drives app_lib::dispatch_command directly against an atrium App whose managed states are the
// fixture's own recording, screen-share and remote-control objects. Every CommandOperations entry
// is a lambda that appends a line to log_ and then succeeds or fails with result_text_. Each test
// sends a command name and body through call or start_target_scan. An Invoke carries a responder
// that stores the reply as an Answer, and the test compares that Answer and log_ with expected
// values. The show overloads turn optional arguments into the text those log lines contain,
// writing "none" when a value is absent.
std::string show(const std::optional<std::string>& v) {
    return v ? "\"" + *v + "\"" : "none";
}
// Numeric optionals are printed with std::to_string, so a u64 monitor index of
// 18446744073709551615 appears in full. For optional<std::string> both this template and the
// overload above match exactly, and overload resolution picks the non-template.
template <typename T>
std::string show(const std::optional<T>& v) {
    return v ? std::to_string(*v) : "none";
}
// A window selection prints its pid and quoted title, for example window(12,"Editor"). Any other
// value is read with std::get as a MonitorSelection and prints its index, for example monitor(0).
std::string show(const std::optional<app_lib::CaptureTargetSelection>& v) {
    if (!v) return "none";
    if (auto* w = std::get_if<app_lib::local_recording::WindowSelection>(&*v))
        return fmt::format("window({},\"{}\")", w->pid, w->title);
    return fmt::format("monitor({})",
                       std::get<app_lib::local_recording::MonitorSelection>(*v).index);
}

// Injector handed to RemoteControlState. Scroll calls are logged into the same vector the
// operation recorders use, so the log shows admission before injection. Every method returns the
// shared result, which starts as a default Result<void>, the same value record returns for
// success.
struct ScrollRecorder final : InputInjector {
    // Points at the fixture's log_ and does not own it. It is set once in the constructor.
    std::vector<std::string>* log;
    Result<void> result;
    explicit ScrollRecorder(std::vector<std::string>* l) : log(l) {}
    // fmt prints doubles in shortest form, so deltas 3 and -0.5 log as "scroll(3,-0.5)", the text
    // the argument table expects.
    Result<void> scroll(double dx, double dy) override {
        log->push_back(fmt::format("scroll({},{})", dx, dy));
        return result;
    }
    // The bridge reaches the injector itself only for scrolling.
    Result<void> mouse_move(std::int32_t, std::int32_t) override { return result; }
    Result<void> mouse_button(const std::string&, bool, std::int32_t, std::int32_t) override {
        return result;
    }
    Result<void> key(const std::string&, bool) override { return result; }
    Result<void> text(const std::string&) override { return result; }
    Result<void> restore_keyboard_map() override { return result; }
    Result<void> release_all() override { return result; }
    void finish_at_exit() override {}
};

// One reply from a responder: the ok flag and the JSON text exactly as the bridge serialized it.
// The defaulted == lets EXPECT_EQ compare whole replies, and operator<< makes gtest failures
// readable.
struct Answer {
    bool ok;
    std::string json;
    friend bool operator==(const Answer&, const Answer&) = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << (a.ok ? "ok " : "error ") << a.json;
}

// The JSON is taken verbatim, so expected successes are written as serialized text such as "null",
// "true" or an array literal.
Answer ok(std::string json) {
    return {true, std::move(json)};
}
// Serializes the message as a JSON string through dump_json, so quotes and non-ASCII text in
// expected errors are compared in the same encoded form the bridge produces.
Answer error(std::string text) {
    return {false, atrium::dump_json(Json(text))};
}

// Fixture that owns the managed states, the recorders and the log. call and start_target_scan are
// the only ways the tests reach the bridge.
class CommandBridge : public ::testing::Test {
  protected:
    // Registers the three state objects with the builder, then builds the app under its own
    // identifier. Each registration and the build are checked with EXPECT, so a failure is
    // reported but construction continues.
    CommandBridge() {
        atrium::Builder builder;
        EXPECT_TRUE(builder.manage(recording_));
        EXPECT_TRUE(builder.manage(share_));
        // The raw pointer is taken before ownership moves into RemoteControlState. This lets tests
        // change scroll_->result later. It stays valid while remote_ holds the injector.
        auto injector = std::make_unique<ScrollRecorder>(&log_);
        scroll_ = injector.get();
        remote_ = std::make_shared<RemoteControlState>(std::move(injector));
        EXPECT_TRUE(builder.manage(remote_));
        atrium::AppContext context;
        context.config.identifier = "test.bridge";
        auto app = builder.build(std::move(context));
        EXPECT_TRUE(app);
        app_.emplace(std::move(*app));
        install_recorders();
    }
    // The application goes first: its runtime's tasks use the members below.
    ~CommandBridge() override { app_.reset(); }

    // Replaces every operation with a recorder. Operations returning Result go through record, so
    // setting result_text_ makes them all fail. Operations returning nothing push to log_
    // directly.
    void install_recorders() {
        auto& o = ops_;
        // Checks that the bridge passed the managed recording_ object, not another instance. The
        // quality enum is logged as an int: balanced gives 1 and quality gives 2 in the table. The
        // answer callback is called before the lambda returns, so the reply is available when call
        // reads it.
        o.start_local_recording = [this](const app_lib::AppHandle&, app_lib::RecordingQuality q,
                                         std::optional<std::string> dir,
                                         std::optional<app_lib::CaptureTargetSelection> t, bool mic,
                                         bool sys, LocalRecordingState& s,
                                         app_lib::local_recording::StartAnswer answer) {
            EXPECT_EQ(&s, recording_.get());
            answer(record(fmt::format("start_local_recording({},{},{},{},{})", static_cast<int>(q),
                                      show(dir), show(t), mic, sys)));
        };
        // Stop also answers through a callback, and does so at once with record's result.
        o.stop_local_recording = [this](LocalRecordingState&,
                                        std::function<void(Result<void>)> answer) {
            answer(record("stop_local_recording"));
        };
        // Returns status_ as it is. A default status serializes as {"state":"idle"}, which the
        // argument table and the raw-bytes case expect.
        o.local_recording_status = [this](LocalRecordingState&) {
            log_.push_back("local_recording_status");
            return status_;
        };
        o.open_local_recording_dir = [this](const app_lib::AppHandle&,
                                            std::optional<std::string> dir) {
            return record("open_local_recording_dir(" + show(dir) + ")");
        };
        // The chunk is logged as a JSON number array. The time is appended only when present, so
        // chunk [1] with time 1234.5 logs "push_mic_audio_chunk([1],1234.5)" and a null time logs
        // just "push_mic_audio_chunk([1])".
        o.push_mic_audio_chunk = [this](std::vector<std::uint8_t> chunk, std::optional<double> time,
                                        LocalRecordingState&) {
            log_.push_back(fmt::format("push_mic_audio_chunk({}{})", Json(chunk).dump(),
                                       time ? fmt::format(",{}", *time) : ""));
        };
        // Blocks on list_gate_ when a test has set one, holding the scan open. An empty targets_
        // makes the scan fail with result_text_, even if that text is empty. Only the scan tests
        // set targets_.
        o.list_capture_targets =
            [this](const app_lib::AppHandle&) -> Result<std::vector<app_lib::CaptureTarget>> {
            if (list_gate_) list_gate_->wait();
            if (!targets_) return platform::fail(result_text_);
            return *targets_;
        };
        o.start_native_screen_share = [this](std::optional<app_lib::CaptureTargetSelection> t,
                                             std::uint32_t fps, atrium::Channel channel,
                                             NativeScreenShareState& s) {
            EXPECT_EQ(&s, share_.get());
            return record(fmt::format("start_native_screen_share({},{},channel {})", show(t), fps,
                                      channel.id()));
        };
        o.stop_native_screen_share = [this](NativeScreenShareState&) {
            return record("stop_native_screen_share");
        };
        o.ack_native_screen_share_frame = [this](NativeScreenShareState&) {
            log_.push_back("ack");
        };
        o.start_native_screen_share_audio = [this](atrium::Channel channel,
                                                   NativeScreenShareState&) {
            return record(fmt::format("start_native_screen_share_audio(channel {})", channel.id()));
        };
        o.stop_native_screen_share_audio = [this](NativeScreenShareState&) {
            log_.push_back("stop_audio");
        };
        // Logs the filter, directory and count. It returns two fixed paths under the directory,
        // for example /o/capture-spike-0.png, unless result_text_ is set.
        o.capture_spike_grab_frames = [this](
                                          std::optional<std::string> filter, std::string dir,
                                          std::uint32_t count) -> Result<std::vector<std::string>> {
            log_.push_back(
                fmt::format("capture_spike_grab_frames({},\"{}\",{})", show(filter), dir, count));
            if (!result_text_.empty()) return platform::fail(result_text_);
            return std::vector<std::string>{dir + "/capture-spike-0.png",
                                            dir + "/capture-spike-1.png"};
        };
        o.open_annotation_overlay = [this](const app_lib::AppHandle&,
                                           std::optional<std::uint64_t> m) {
            return record("open_annotation_overlay(" + show(m) + ")");
        };
        o.prewarm_annotation_overlay = [this](const app_lib::AppHandle&,
                                              std::optional<std::uint64_t> m) {
            return record("prewarm_annotation_overlay(" + show(m) + ")");
        };
        o.close_annotation_overlay = [this](const app_lib::AppHandle&) {
            return record("close_annotation_overlay");
        };
        o.set_annotation_interactive = [this](const app_lib::AppHandle&, bool i, bool k) {
            return record(fmt::format("set_annotation_interactive({},{})", i, k));
        };
        // The canvas query is the only visibility query that can fail. The toolbar query always
        // answers false.
        o.is_annotation_canvas_visible = [this](const app_lib::AppHandle&) -> Result<bool> {
            log_.push_back("is_annotation_canvas_visible");
            if (!result_text_.empty()) return platform::fail(result_text_);
            return true;
        };
        o.is_annotation_toolbar_visible = [this](const app_lib::AppHandle&) -> Result<bool> {
            log_.push_back("is_annotation_toolbar_visible");
            return false;
        };
        // Logs whether the limiter passed in is the state's move_limiter; the table shows scroll
        // admitted through it. On success it returns the state's own injector, so scrolling
        // reaches ScrollRecorder. If admit_text_ is set, the call fails before any injector is
        // returned.
        o.admit_remote_input = [this](RemoteControlState& s,
                                      app_lib::RateLimiter& limiter) -> Result<InputInjector*> {
            log_.push_back(&limiter == &s.move_limiter ? "admit(move)" : "admit(other)");
            if (!admit_text_.empty()) return platform::fail(admit_text_);
            return s.injector.get();
        };
        // Logs the enabled flag as seen during the release. This is how the set_enabled tests
        // observe that the release runs before the flag changes.
        o.remote_control_release_all = [this](RemoteControlState& s) {
            return record(fmt::format("release_all(enabled={})", s.enabled.load()));
        };
        o.remote_control_show_frame = [this](const app_lib::AppHandle&, std::int32_t x,
                                             std::int32_t y, std::uint32_t w, std::uint32_t h) {
            return record(fmt::format("remote_control_show_frame({},{},{},{})", x, y, w, h));
        };
        o.remote_control_hide_frame = [this](const app_lib::AppHandle&) {
            log_.push_back("hide_frame");
        };
        o.remote_control_set_tray_active = [this](const app_lib::AppHandle&, bool a) {
            log_.push_back(fmt::format("set_tray_active({})", a));
        };
        o.remote_control_inject_mouse_move = [this](std::int32_t x, std::int32_t y,
                                                    RemoteControlState&) {
            return record(fmt::format("mouse_move({},{})", x, y));
        };
        o.remote_control_inject_mouse_button = [this](std::string b, bool p, std::int32_t x,
                                                      std::int32_t y, RemoteControlState&) {
            return record(fmt::format("mouse_button({},{},{},{})", b, p, x, y));
        };
        // mods is printed as a number or "none", so 255 appears as 255 rather than as a character.
        o.remote_control_inject_key = [this](std::string code, bool pressed,
                                             std::optional<std::string> key,
                                             std::optional<std::uint8_t> mods,
                                             std::optional<std::string> mode, RemoteControlState&) {
            return record(fmt::format("inject_key({},{},{},{},{})", code, pressed, show(key),
                                      mods ? std::to_string(*mods) : "none", show(mode)));
        };
        o.start_overlay_spike = [this] { return record("start_overlay_spike"); };
        o.stop_overlay_spike = [this] { log_.push_back("stop_overlay_spike"); };
        o.update_overlay_rect = [this](std::int32_t x, std::int32_t y, std::int32_t w,
                                       std::int32_t h) {
            return record(fmt::format("update_overlay_rect({},{},{},{})", x, y, w, h));
        };
    }

    // Common body for recorders: log the entry, then fail with result_text_ if it is non-empty,
    // otherwise return success.
    Result<void> record(std::string entry) {
        log_.push_back(std::move(entry));
        if (!result_text_.empty()) return platform::fail(result_text_);
        return {};
    }

    // Calls `command` with a JSON body given as text, or with raw bytes.
    std::optional<Answer> call(const std::string& command, atrium::InvokeBody body,
                               bool* taken = nullptr) {
        // The reply slot is shared with the responder so the responder can fill it even if it
        // outlives this call. call reads the slot right after dispatch returns. It stays empty
        // when the bridge did not take the name or has not answered yet, so only synchronous
        // replies are seen here.
        auto answer = std::make_shared<std::optional<Answer>>();
        // The origin given here matches the base URL of page_.
        atrium::Invoke invoke{command,
                              std::move(body),
                              "main",
                              "main",
                              "atrium://localhost",
                              atrium::Responder::with_text([answer](bool ok, std::string json) {
                                  *answer = Answer{ok, std::move(json)};
                              }),
                              page_};
        // dispatch_command reports whether the name belonged to the bridge. Callers that pass
        // taken can check that rejected names are left to the framework.
        bool was_taken = app_lib::dispatch_command(app_->handle(), invoke, ops_);
        if (taken) *taken = was_taken;
        return *answer;
    }
    // Convenience for the table and most tests: the JSON text is parsed before dispatch.
    std::optional<Answer> call_json(const std::string& command, const std::string& json) {
        return call(command, Json::parse(json));
    }
    // Dispatches the asynchronous "list_capture_targets" with `body`; the call is let go once the
    // bridge returns, and its answer arrives later in the returned recorder.
    std::shared_ptr<platform::fake::FakeCall> start_target_scan(
        atrium::InvokeBody body = Json::object()) {
        // FakeCall collects the later reply. The Invoke itself is local and goes out of scope once
        // dispatch returns, so the reply can only come through this shared object.
        auto answer = std::make_shared<platform::fake::FakeCall>();
        atrium::Invoke pending{"list_capture_targets",
                               std::move(body),
                               "main",
                               "main",
                               "",
                               atrium::Responder::with_text([answer](bool ok, std::string json) {
                                   answer->answer(ok, std::move(json));
                               }),
                               page_};
        // The bridge must claim the scan command. If it did not, the FakeCall would never be
        // answered.
        EXPECT_TRUE(app_lib::dispatch_command(app_->handle(), pending, ops_));
        return answer;
    }

    // Both states are created before the app is built so the constructor can register them with
    // manage.
    std::shared_ptr<LocalRecordingState> recording_ = std::make_shared<LocalRecordingState>();
    std::shared_ptr<NativeScreenShareState> share_ = std::make_shared<NativeScreenShareState>();
    // Created in the constructor, because it needs the ScrollRecorder that writes to log_.
    std::shared_ptr<RemoteControlState> remote_;
    // The calling page. Channels opened by a command are bound to it, and the channel test reads
    // its messages and closes it.
    std::shared_ptr<platform::fake::FakePage> page_ =
        std::make_shared<platform::fake::FakePage>("doc", "atrium://localhost/");
    // Optional so that one test can swap in an app built without states, and so the destructor can
    // reset it before the other members go.
    std::optional<atrium::App> app_;
    CommandOperations ops_;
    std::vector<std::string> log_;
    // Non-owning. The injector itself is owned by remote_.
    ScrollRecorder* scroll_ = nullptr;
    std::string result_text_;  // when set, operations fail with it
    // When set, admission fails with this text before any injection happens.
    std::string admit_text_;
    // Returned by the status recorder. Tests set its state and output path.
    app_lib::LocalRecordingStatus status_;
    // Stays unset unless a test needs a scan to succeed.
    std::optional<std::vector<app_lib::CaptureTarget>> targets_;
    // Points at a latch local to a test. Tests set it back to null before returning.
    std::latch* list_gate_ = nullptr;
};

// Builds the bridge's argument error text. Key "y" on the mouse-move command with a reason gives
// "invalid args `y` for command `remote_control_inject_mouse_move`: " followed by the reason.
std::string args_error(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Case changes, a trailing space, dashes, the empty name, a missing last letter and a plugin-style
// prefix are all rejected. A rejected name must get no reply, and the empty log shows that no
// operation ran.
TEST_F(CommandBridge, SelectsOnlyExactNames) {
    for (std::string name :
         {"Stop_local_recording", "stop_local_recording ", "stop-local-recording", "",
          "stop_local_recordin", "plugin:stop_local_recording"}) {
        // taken starts true so the check proves the bridge wrote false, rather than the flag
        // simply keeping its initial value.
        bool taken = true;
        auto answer = call(name, Json::object(), &taken);
        EXPECT_FALSE(taken) << name;
        EXPECT_FALSE(answer) << name << " must be left unanswered for the framework";
    }
    EXPECT_TRUE(log_.empty());
}

// Each of the 32 bridge commands is sent with an empty object body. Commands that need arguments
// reply with an error, and that still counts as the single reply. Empty targets_ lets the scan
// succeed.
TEST_F(CommandBridge, EveryCommandAnswersExactlyOnce) {
    ASSERT_EQ(app_lib::command_names().size(), 32u);
    targets_ = std::vector<app_lib::CaptureTarget>{};
    for (auto name : app_lib::command_names()) {
        // The counter is shared and atomic because the scan command replies from another thread.
        auto count = std::make_shared<std::atomic<int>>(0);
        atrium::Invoke invoke{std::string(name),
                              Json::object(),
                              "main",
                              "main",
                              "",
                              atrium::Responder([count](bool, Json) { ++*count; }),
                              page_};
        EXPECT_TRUE(app_lib::dispatch_command(app_->handle(), invoke, ops_)) << name;
        invoke.responder.reject("late");  // a second answer is dropped
        // The scan replies from a task, so the count is polled for at most 200 rounds of 5 ms,
        // about one second, before it is checked.
        if (name == "list_capture_targets") {
            for (int i = 0; i < 200 && *count == 0; ++i) std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(*count, 1) << name;
    }
}

// One row of the argument table: the command, its body as JSON text, the expected reply and the
// exact log lines the recorders must produce.
struct ArgCase {
    std::string command;
    std::string body;  // JSON text
    Answer answer;
    std::vector<std::string> log;  // what the operations saw
};

// The same fixture, run once per table row, with a fresh app and log for each row.
class CommandBridgeArgs : public CommandBridge, public ::testing::WithParamInterface<ArgCase> {};

// Comparing the log as well shows that a failed argument read stops the command before its
// operation runs, because failing rows expect an empty log.
TEST_P(CommandBridgeArgs, ReadsInOrderWithExactTexts) {
    const auto& c = GetParam();
    EXPECT_EQ(call_json(c.command, c.body), c.answer) << c.command << " " << c.body;
    EXPECT_EQ(log_, c.log) << c.command << " " << c.body;
}

// Short names for the commands the table uses most often.
const char* kMove = "remote_control_inject_mouse_move";
const char* kKey = "remote_control_inject_key";
const char* kChunk = "push_mic_audio_chunk";
const char* kShare = "start_native_screen_share";
const char* kRec = "start_local_recording";

// clang-format off: one case per line
INSTANTIATE_TEST_SUITE_P(
    Table, CommandBridgeArgs,
    ::testing::Values(
        // Integer kinds take only integers written without fraction or exponent, in range.
        ArgCase{kMove,
                R"({"x":1.0,"y":2})",
                error(args_error("x", kMove, "invalid type: floating point `1.0`, expected i32")),
                {}},
        ArgCase{
            kMove,
            R"({"x":1e3,"y":2})",
            error(args_error("x", kMove, "invalid type: floating point `1000.0`, expected i32")),
            {}},
        ArgCase{
            kMove,
            R"({"x":10})",
            error(args_error("y", kMove,
                             "command remote_control_inject_mouse_move missing required key y")),
            {}},
        ArgCase{kMove,
                R"({"x":"a"})",
                error(args_error("x", kMove, "invalid type: string \"a\", expected i32")),
                {}},
        ArgCase{kMove,
                R"({"x":2147483648,"y":0})",
                error(args_error("x", kMove, "invalid value: integer `2147483648`, expected i32")),
                {}},
        ArgCase{kMove,
                R"({"x":-2147483648,"y":2147483647,"extra":1})",
                ok("null"),
                {"mouse_move(-2147483648,2147483647)"}},
        ArgCase{kMove,
                R"({"x":null,"y":1})",
                error(args_error("x", kMove, "invalid type: null, expected i32")),
                {}},
        // A body that is not an object has no keys.
        ArgCase{
            kMove,
            R"([1,2])",
            error(args_error("x", kMove,
                             "command remote_control_inject_mouse_move missing required key x")),
            {}},
        ArgCase{
            kMove,
            R"("x")",
            error(args_error("x", kMove,
                             "command remote_control_inject_mouse_move missing required key x")),
            {}},
        ArgCase{
            kMove,
            R"(null)",
            error(args_error("x", kMove,
                             "command remote_control_inject_mouse_move missing required key x")),
            {}},
        ArgCase{"open_annotation_overlay", R"([5])", ok("null"), {"open_annotation_overlay(none)"}},
        // Optional kinds: absent and null are the same.
        ArgCase{"open_local_recording_dir",
                R"({"recordingDir":null})",
                ok("null"),
                {"open_local_recording_dir(none)"}},
        ArgCase{"open_local_recording_dir",
                R"({"recordingDir":"/tmp/r"})",
                ok("null"),
                {"open_local_recording_dir(\"/tmp/r\")"}},
        ArgCase{"open_annotation_overlay",
                R"({"monitorIndex":18446744073709551615})",
                ok("null"),
                {"open_annotation_overlay(18446744073709551615)"}},
        ArgCase{"prewarm_annotation_overlay",
                R"({"monitorIndex":-1})",
                error(args_error("monitorIndex", "prewarm_annotation_overlay",
                                 "invalid value: integer `-1`, expected u64")),
                {}},
        ArgCase{"prewarm_annotation_overlay",
                R"({"monitorIndex":"1"})",
                error(args_error("monitorIndex", "prewarm_annotation_overlay",
                                 "invalid type: string \"1\", expected u64")),
                {}},
        ArgCase{kKey,
                R"({"code":"KeyA","pressed":true,"mods":null})",
                ok("null"),
                {"inject_key(KeyA,true,none,none,none)"}},
        ArgCase{kKey,
                R"({"code":"KeyA","pressed":false,"key":"a","mods":255,"mode":"char"})",
                ok("null"),
                {"inject_key(KeyA,false,\"a\",255,\"char\")"}},
        ArgCase{kKey,
                R"({"code":"KeyA","pressed":true,"mods":256})",
                error(args_error("mods", kKey, "invalid value: integer `256`, expected u8")),
                {}},
        ArgCase{kKey,
                R"({"code":"KeyA","pressed":true,"mods":-1})",
                error(args_error("mods", kKey, "invalid value: integer `-1`, expected u8")),
                {}},
        ArgCase{kKey,
                R"({"code":"KeyA","pressed":true,"key":7})",
                error(args_error("key", kKey, "invalid type: integer `7`, expected a string")),
                {}},
        // Byte lists.
        ArgCase{kChunk, R"({"chunk":[]})", ok("null"), {"push_mic_audio_chunk([])"}},
        ArgCase{kChunk, R"({"chunk":[0,255,7]})", ok("null"), {"push_mic_audio_chunk([0,255,7])"}},
        ArgCase{kChunk,
                R"({"chunk":[0,256]})",
                error(args_error("chunk", kChunk, "invalid value: integer `256`, expected u8")),
                {}},
        ArgCase{
            kChunk,
            R"({"chunk":[1.5]})",
            error(args_error("chunk", kChunk, "invalid type: floating point `1.5`, expected u8")),
            {}},
        // The page's time of the chunk's first sample, when given.
        ArgCase{kChunk,
                R"({"chunk":[1],"time":1234.5})",
                ok("null"),
                {"push_mic_audio_chunk([1],1234.5)"}},
        ArgCase{kChunk, R"({"chunk":[1],"time":null})", ok("null"), {"push_mic_audio_chunk([1])"}},
        ArgCase{kChunk,
                R"({"chunk":[1],"time":1e300})",
                error(args_error("time", kChunk, "expected milliseconds of the page's clock")),
                {}},
        ArgCase{kChunk,
                R"({"chunk":[1],"time":"5"})",
                error(args_error("time", kChunk, "invalid type: string \"5\", expected f64")),
                {}},
        ArgCase{kChunk,
                R"({"chunk":"AAE="})",
                error(args_error("chunk", kChunk,
                                 "invalid type: string \"AAE=\", expected a sequence")),
                {}},
        // Channels.
        ArgCase{"start_native_screen_share_audio",
                R"({"channel":"__CHANNEL__:0"})",
                ok("null"),
                {"start_native_screen_share_audio(channel 0)"}},
        ArgCase{"start_native_screen_share_audio",
                R"({"channel":"__CHANNEL__:4294967295"})",
                ok("null"),
                {"start_native_screen_share_audio(channel 4294967295)"}},
        ArgCase{"start_native_screen_share_audio",
                R"({"channel":"__CHANNEL__:4294967296"})",
                error("invalid channel value `__CHANNEL__:4294967296`, expected a string in the "
                      "`__CHANNEL__:ID` format"),
                {}},
        ArgCase{"start_native_screen_share_audio",
                R"({"channel":"__CHANNEL__:x1"})",
                error("invalid channel value `__CHANNEL__:x1`, expected a string in the "
                      "`__CHANNEL__:ID` format"),
                {}},
        ArgCase{"start_native_screen_share_audio",
                R"({"channel":"__CHANNEL__:"})",
                error("invalid channel value `__CHANNEL__:`, expected a string in the "
                      "`__CHANNEL__:ID` format"),
                {}},
        ArgCase{"start_native_screen_share_audio",
                R"({"channel":"__CHANNEL__:-1"})",
                error("invalid channel value `__CHANNEL__:-1`, expected a string in the "
                      "`__CHANNEL__:ID` format"),
                {}},
        ArgCase{
            "start_native_screen_share_audio",
            R"({"channel":"17"})",
            error("invalid channel value `17`, expected a string in the `__CHANNEL__:ID` format"),
            {}},
        ArgCase{"start_native_screen_share_audio",
                R"({"channel":17})",
                error(args_error("channel", "start_native_screen_share_audio",
                                 "invalid type: integer `17`, expected a string")),
                {}},
        ArgCase{"start_native_screen_share_audio",
                R"({})",
                error(args_error(
                    "channel", "start_native_screen_share_audio",
                    "command start_native_screen_share_audio missing required key channel")),
                {}},
        // Capture starts: the target, the fps without a default, the channel.
        ArgCase{kShare,
                R"({"target":null,"fps":30,"channel":"__CHANNEL__:3"})",
                ok("null"),
                {"start_native_screen_share(none,30,channel 3)"}},
        ArgCase{
            kShare,
            R"({"target":{"kind":"window","pid":12,"title":"Editor"},"fps":0,"channel":"__CHANNEL__:3"})",
            ok("null"),
            {"start_native_screen_share(window(12,\"Editor\"),0,channel 3)"}},
        ArgCase{kShare,
                R"({"target":["monitor",2],"channel":"__CHANNEL__:3"})",
                error(args_error("fps", kShare,
                                 "command start_native_screen_share missing required key fps")),
                {}},
        ArgCase{kShare,
                R"({"target":{},"fps":"x"})",
                error(args_error("target", kShare, "missing field `kind`")),
                {}},
        ArgCase{kRec,
                R"({"quality":"balanced","recordMic":true,"recordSystemAudio":false})",
                ok("null"),
                {"start_local_recording(1,none,none,true,false)"}},
        ArgCase{
            kRec,
            R"({"quality":"quality","recordingDir":" ","target":{"kind":"monitor","index":0},"recordMic":false,"recordSystemAudio":true})",
            ok("null"),
            {"start_local_recording(2,\" \",monitor(0),false,true)"}},
        ArgCase{kRec,
                R"({"quality":"fast","recordMic":"y"})",
                error(args_error(
                    "quality", kRec,
                    "unknown variant `fast`, expected one of `compact`, `balanced`, `quality`")),
                {}},
        ArgCase{kRec,
                R"({"quality":1})",
                error(args_error("quality", kRec,
                                 "invalid type: integer `1`, expected variant identifier")),
                {}},
        ArgCase{kRec,
                R"({"quality":"compact","target":{"kind":"Window","pid":1,"title":"a"}})",
                error(args_error("target", kRec,
                                 "unknown variant `Window`, expected `window` or `monitor`")),
                {}},
        ArgCase{kRec,
                R"({"quality":"compact","recordMic":true})",
                error(args_error(
                    "recordSystemAudio", kRec,
                    "command start_local_recording missing required key recordSystemAudio")),
                {}},
        // Numbers: integers are accepted for the floating-point kind.
        ArgCase{"remote_control_inject_scroll",
                R"({"deltaX":3,"deltaY":-0.5})",
                ok("null"),
                {"admit(move)", "scroll(3,-0.5)"}},
        ArgCase{"remote_control_inject_scroll",
                R"({"deltaX":true,"deltaY":1})",
                error(args_error("deltaX", "remote_control_inject_scroll",
                                 "invalid type: boolean `true`, expected f64")),
                {}},
        // The two rectangles take different kinds.
        ArgCase{"remote_control_show_frame",
                R"({"x":0,"y":0,"width":-5,"height":10})",
                error(args_error("width", "remote_control_show_frame",
                                 "invalid value: integer `-5`, expected u32")),
                {}},
        ArgCase{"update_overlay_rect",
                R"({"x":0,"y":0,"width":-5,"height":10})",
                ok("null"),
                {"update_overlay_rect(0,0,-5,10)"}},
        ArgCase{"capture_spike_grab_frames",
                R"({"outputDir":"/o","count":2})",
                ok(R"(["/o/capture-spike-0.png","/o/capture-spike-1.png"])"),
                {"capture_spike_grab_frames(none,\"/o\",2)"}},
        ArgCase{"capture_spike_grab_frames",
                R"({"windowTitleContains":"Ed","outputDir":"/o"})",
                error(args_error("count", "capture_spike_grab_frames",
                                 "command capture_spike_grab_frames missing required key count")),
                {}},
        ArgCase{"set_annotation_interactive",
                R"({"interactive":true,"keepVisible":false})",
                ok("null"),
                {"set_annotation_interactive(true,false)"}},
        ArgCase{
            "is_annotation_canvas_visible", R"({})", ok("true"), {"is_annotation_canvas_visible"}},
        ArgCase{"is_annotation_toolbar_visible",
                R"(7)",
                ok("false"),
                {"is_annotation_toolbar_visible"}},
        ArgCase{"remote_control_set_tray_active",
                R"({"active":"yes"})",
                error(args_error("active", "remote_control_set_tray_active",
                                 "invalid type: string \"yes\", expected a boolean")),
                {}},
        ArgCase{"remote_control_inject_mouse_button",
                R"({"button":"left","pressed":true,"x":1,"y":2})",
                ok("null"),
                {"mouse_button(left,true,1,2)"}},
        ArgCase{"local_recording_status",
                R"({"extra":1})",
                ok(R"({"state":"idle"})"),
                {"local_recording_status"}},
        ArgCase{"remote_control_open_permission_settings", R"({"anything":[1]})", ok("null"), {}},
        ArgCase{"remote_control_input_permission", R"(null)", ok("true"), {}}));
// clang-format on

TEST_F(CommandBridge, RawBytesBodyFailsOnlyCommandsThatReadKeys) {
    // A raw-bytes body has no keys. Commands that read a key fail, and the message names the first
    // key and the bytes payload.
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(call(kChunk, bytes),
              error(args_error("chunk", kChunk,
                               "command push_mic_audio_chunk expected a value for key chunk but "
                               "the IPC call used a bytes payload")));
    EXPECT_EQ(call("open_local_recording_dir", bytes),
              error(args_error("recordingDir", "open_local_recording_dir",
                               "command open_local_recording_dir expected a value for key "
                               "recordingDir but the IPC call used a bytes payload")));
    // Neither failure reached its operation.
    EXPECT_TRUE(log_.empty());
    // Commands that read no keys run normally with a bytes body. The permission query answers true
    // without calling any operation, so it adds nothing to the log.
    EXPECT_EQ(call("stop_local_recording", bytes), ok("null"));
    EXPECT_EQ(call("local_recording_status", bytes), ok(R"({"state":"idle"})"));
    EXPECT_EQ(call("remote_control_input_permission", bytes), ok("true"));
    EXPECT_EQ(log_, (std::vector<std::string>{"stop_local_recording", "local_recording_status"}));
}

TEST_F(CommandBridge, OperationErrorsPassUnchanged) {
    // The operation's text becomes the error reply as a JSON string. Non-ASCII text is compared in
    // the same serialized form, through error.
    result_text_ = "запись уже идёт";
    EXPECT_EQ(
        call_json(kRec, R"({"quality":"compact","recordMic":false,"recordSystemAudio":false})"),
        error("запись уже идёт"));
    // The grab and canvas commands fail the same way, because all three recorders check
    // result_text_.
    EXPECT_EQ(call_json("capture_spike_grab_frames", R"({"outputDir":"/o","count":1})"),
              error("запись уже идёт"));
    EXPECT_EQ(call_json("is_annotation_canvas_visible", "{}"), error("запись уже идёт"));
}

TEST_F(CommandBridge, StatusAnswersItsObjectWithMembersInOrder) {
    // The path contains quotes and non-ASCII text. In the reply the quotes are escaped as \" and
    // the members appear in the order state, then output_path.
    status_ = {app_lib::LocalRecordingStatus::State::Recording, "/home/u/Видео/\"a\".mp4"};
    EXPECT_EQ(call_json("local_recording_status", "{}"),
              ok(R"({"state":"recording","output_path":"/home/u/Видео/\"a\".mp4"})"));
    // Only the state changes between the two calls. The finalizing state is written as
    // "finalizing" with the same path.
    status_.state = app_lib::LocalRecordingStatus::State::Finalizing;
    EXPECT_EQ(call_json("local_recording_status", "{}"),
              ok(R"({"state":"finalizing","output_path":"/home/u/Видео/\"a\".mp4"})"));
}

TEST_F(CommandBridge, MissingStateIsReportedAfterTheArgumentsBeforeIt) {
    atrium::Builder builder;
    atrium::AppContext context;
    context.config.identifier = "test.bridge.nostate";
    auto bare = builder.build(std::move(context));
    ASSERT_TRUE(bare);
    // emplace destroys the fixture's app before building the bare one. The fixture's state objects
    // still exist but are no longer managed by any app.
    app_.emplace(std::move(*bare));
    // With a valid body, the missing remote-control state becomes an error naming the command's
    // state field.
    EXPECT_EQ(call_json("remote_control_set_enabled", R"({"enabled":true})"),
              error("state not managed for field `state` on command `remote_control_set_enabled`. "
                    "You must call "
                    "`.manage()` before using this command"));
    // With a body missing y, the reply is the argument error, not the state error. Arguments are
    // read before the state is looked up.
    EXPECT_EQ(call_json(kMove, R"({"x":1})"),
              error(args_error("y", kMove,
                               "command remote_control_inject_mouse_move missing required key y")));
    // This command reads no arguments, so the missing state is the first error it meets.
    EXPECT_EQ(call_json("stop_native_screen_share", "{}"),
              error("state not managed for field `state` on command `stop_native_screen_share`. "
                    "You must call "
                    "`.manage()` before using this command"));
    // None of the three calls reached an operation.
    EXPECT_TRUE(log_.empty());
}

TEST_F(CommandBridge, SetEnabledFalseReleasesFirstAndIgnoresTheReleaseError) {
    remote_->enabled = true;
    // Makes release_all fail. The command must still answer ok.
    result_text_ = "pressed mutex poisoned";
    EXPECT_EQ(call_json("remote_control_set_enabled", R"({"enabled":false})"), ok("null"));
    // The flag is cleared even though the release failed.
    EXPECT_FALSE(remote_->enabled.load());
    // The release ran while the flag was still set, and is repeated for a value already held.
    EXPECT_EQ(call_json("remote_control_set_enabled", R"({"enabled":false})"), ok("null"));
    EXPECT_EQ(log_, (std::vector<std::string>{"release_all(enabled=true)",
                                              "release_all(enabled=false)"}));
    // Enabling sets the flag and adds nothing to the log.
    EXPECT_EQ(call_json("remote_control_set_enabled", R"({"enabled":true})"), ok("null"));
    EXPECT_TRUE(remote_->enabled.load());
    EXPECT_EQ(log_.size(), 2u) << "enabling releases nothing";
}

TEST_F(CommandBridge, SetEnabledWithAStringChangesNothing) {
    remote_->enabled = true;
    // A string "false" is rejected as a type error, not treated as false.
    EXPECT_EQ(call_json("remote_control_set_enabled", R"({"enabled":"false"})"),
              error(args_error("enabled", "remote_control_set_enabled",
                               "invalid type: string \"false\", expected a boolean")));
    // The bad argument stops the command before the release and before the flag changes.
    EXPECT_TRUE(remote_->enabled.load());
    EXPECT_TRUE(log_.empty());
}

TEST_F(CommandBridge, ScrollPassesAdmissionAndInjectorErrorsUnchanged) {
    // The admission text passes through as the reply, and scrolling is never reached.
    admit_text_ = "удалённое управление не включено хостом";
    EXPECT_EQ(call_json("remote_control_inject_scroll", R"({"deltaX":0,"deltaY":0.5})"),
              error(admit_text_));
    EXPECT_EQ(log_, (std::vector<std::string>{"admit(move)"})) << "nothing injected";
    admit_text_.clear();
    // Once admission succeeds, the injector's own failure text becomes the reply.
    scroll_->result = platform::fail("XTest: no display");
    EXPECT_EQ(call_json("remote_control_inject_scroll", R"({"deltaX":0,"deltaY":0.5})"),
              error("XTest: no display"));
    // The scroll was attempted with the parsed deltas before failing.
    EXPECT_EQ(log_.back(), "scroll(0,0.5)");
}

TEST_F(CommandBridge, ListCaptureTargetsAnswersFromATaskWhileOtherCallsGoOn) {
    // The latch holds the scan inside the recorder until it is counted down.
    std::latch gate(1);
    list_gate_ = &gate;
    targets_ = std::vector<app_lib::CaptureTarget>{
        {app_lib::local_recording::WindowSelection{12, "Editor \"1\""}, "Editor \"1\"",
         "data:image/png;base64,AA=="},
        {app_lib::local_recording::MonitorSelection{1}, "Монитор 1", "data:image/png;base64,BB=="}};
    auto answer = start_target_scan();
    // Nothing has replied yet, because the scan is still blocked.
    EXPECT_FALSE(answer->answer()) << "pending until the scan ends";
    // A synchronous command still answers while the scan is held.
    EXPECT_EQ(call_json("remote_control_input_permission", "{}"), ok("true"));
    gate.count_down();
    // Waits up to five seconds for the released scan to reply.
    auto got = answer->wait(5s);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ok);
    // Each target becomes an object with the selection, the title and the thumbnail data URL. A
    // window selection carries kind, pid and title, and a monitor carries kind and index. Quotes
    // are escaped and non-ASCII text is kept in the JSON.
    EXPECT_EQ(
        got->json,
        R"([{"selection":{"kind":"window","pid":12,"title":"Editor \"1\""},"title":"Editor \"1\"","thumbnailDataUrl":"data:image/png;base64,AA=="},)"
        R"({"selection":{"kind":"monitor","index":1},"title":"Монитор 1","thumbnailDataUrl":"data:image/png;base64,BB=="}])");
    // Cleared so that no later scan waits on a latch that is destroyed when this test returns.
    list_gate_ = nullptr;
}

TEST_F(CommandBridge, ScansInProgressLeaveTheRuntimeWorkersFree) {
    // More scans than there are workers, all held inside the scan.
    std::latch gate(1);
    list_gate_ = &gate;
    targets_ = std::vector<app_lib::CaptureTarget>{};
    // hardware_concurrency may report 0, so it is raised to at least 1. Adding one gives more
    // scans than the reported core count.
    const unsigned scans = std::max(1u, std::thread::hardware_concurrency()) + 1;
    std::vector<std::shared_ptr<platform::fake::FakeCall>> answers;
    for (unsigned i = 0; i < scans; ++i) answers.push_back(start_target_scan());
    // Work for the workers (a page event's listeners run there) still runs at once.
    auto other = app_->handle().runtime().spawn([] { return 7; });
    EXPECT_TRUE(other.wait_for(5s)) << "the scans hold every runtime worker";
    gate.count_down();
    // Once released, every held scan replies with an empty array.
    for (auto& answer : answers) {
        auto got = answer->wait(5s);
        ASSERT_TRUE(got);
        EXPECT_EQ((Answer{got->ok, got->json}), ok("[]"));
    }
    list_gate_ = nullptr;
}

TEST_F(CommandBridge, AThrowingScanStillAnswersTheCall) {
    // The scan throws instead of returning a Result.
    ops_.list_capture_targets =
        [](const app_lib::AppHandle&) -> Result<std::vector<app_lib::CaptureTarget>> {
        throw std::runtime_error("scan crashed");
    };
    auto answer = start_target_scan();  // the call itself is let go once the bridge returns
    auto got = answer->wait(5s);
    ASSERT_TRUE(got) << "the page's promise stays pending";
    // The thrown exception does not leave the call without a reply. It is answered with the
    // framework's unanswered-call text.
    EXPECT_EQ((Answer{got->ok, got->json}), error(atrium::kUnansweredCallText));
}

TEST_F(CommandBridge, ListCaptureTargetsFailureIsTheOperationText) {
    // With targets_ unset, the scan fails with this text.
    result_text_ = "не удалось перечислить окна: BadWindow";
    // The bytes body is accepted because the scan reads no keys, so the only failure comes from
    // the operation.
    auto answer = start_target_scan(std::vector<std::uint8_t>{1});
    auto got = answer->wait(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ((Answer{got->ok, got->json}), error(result_text_));
}

TEST_F(CommandBridge, ChannelArgumentIsBoundToTheCallingPage) {
    std::optional<atrium::Channel> kept;
    // Keeps the Channel the bridge built from "__CHANNEL__:9" so it can be used after the command
    // has replied.
    ops_.start_native_screen_share_audio = [&](atrium::Channel channel,
                                               NativeScreenShareState&) -> Result<void> {
        kept = channel;
        return {};
    };
    EXPECT_EQ(call_json("start_native_screen_share_audio", R"({"channel":"__CHANNEL__:9"})"),
              ok("null"));
    ASSERT_TRUE(kept);
    const std::vector<std::uint8_t> chunk{1, 2};
    // Sending on the kept channel delivers one message to page_, tagged with channel 9 and
    // carrying the same bytes.
    ASSERT_TRUE(kept->send(chunk));
    auto messages = page_->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, 9u);
    EXPECT_EQ(messages[0].bytes, chunk);
    // After the page is closed, the same channel refuses to send and reports its id and the
    // reason.
    page_->close_for_testing();
    auto gone = kept->send(chunk);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "channel 9 is closed: the page is gone");
}

}  // namespace
