// A page in the real web view calls the client's commands through the real bridge and the
// web-process extension, and reports what it saw: JSON (one of 1 MiB) and raw-bytes bodies, a
// channel carrying full-size frames, an unknown name, bad arguments, and events both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "atrium/App.h"
#include "atrium/Args.h"
#include "atrium/JsonRead.h"
#include "lib/CommandBridge.h"
#include "platform/PageCallLimits.h"
#include "support/PageApp.h"
#include "support/Subprocess.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;

// One full-HD frame at four bytes a pixel, 8,294,400 bytes. Odd-numbered burst messages take this
// size and even ones 100 bytes, so the channel carries small and full-size messages in turn.
constexpr std::size_t kFrameBytes = 1920 * 1080 * 4;

struct PageAssets {
    static constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
(async () => {
  const r = {};
  r.json = await settle(A.invoke("local_recording_status", {}));
  r.bytesStatus = await settle(A.invoke("local_recording_status", new Uint8Array([1, 2, 3])));
  r.bytesChunk = await settle(A.invoke("push_mic_audio_chunk", new Uint8Array([1, 2, 3]).buffer));
  // Large bodies of both kinds, which travel apart from the call's message.
  const large = new Uint8Array(1 << 20).fill(7);
  large[large.length - 1] = 9;
  r.largeBytes = await settle(A.invoke("test_body", large));
  r.largeJson = await settle(A.invoke("test_body", { text: "\u00e9".repeat(1 << 19) }));
  r.unknown = await settle(A.invoke("no_such_command", {}));
  // Names that are not plain text, which a C string would cut short.
  r.nulName = await settle(A.invoke("plugin:app|version\u0000/../../window|close", {}));
  r.controlName = await settle(A.invoke("local_recording_status\n", {}));
  r.outOfRange = await settle(A.invoke("remote_control_inject_mouse_move", { x: 2147483648, y: 0 }));
  r.permission = await settle(A.invoke("remote_control_input_permission"));
  r.badUtf8 = await settle(A.invoke("test_bad_utf8"));
  // A body of 1 MiB, "[{},{},…]": the shape that costs a reader the most per byte, refused by
  // one scan of its text.
  const wide = Array.from({ length: 349525 }, () => ({}));
  const started = performance.now();
  r.wide = await settle(A.invoke("remote_control_input_permission", wide));
  r.wideMs = performance.now() - started;

  const frames = [];
  let done;
  const allArrived = new Promise((resolve) => (done = resolve));
  const channel = new A.Channel((buffer) => {
    const bytes = new Uint8Array(buffer);
    frames.push([buffer.byteLength, bytes[0], bytes[bytes.length - 1]]);
    if (frames.length === 6) done();
  });
  r.noFps = await settle(A.invoke("start_native_screen_share", { channel }));
  r.badChannel = await settle(A.invoke("start_native_screen_share_audio", { channel: "bogus" }));
  r.shareAudio = await settle(A.invoke("start_native_screen_share_audio", { channel: new A.Channel(() => {}) }));
  r.shareAudioStop = await settle(A.invoke("stop_native_screen_share_audio", {}));
  r.burst = await settle(A.invoke("test_burst", { channel, count: 6 }));
  await allArrived;
  r.frames = frames;

  let heard;
  const heardPing = new Promise((resolve) => (heard = resolve));
  const unlisten = await A.event.listen("test://ping", (e) => heard({ n: e.payload.n, big: e.payload.big.length }));
  await A.invoke("test_emit_native", {});
  r.ping = await heardPing;
  await unlisten();
  r.pong = await settle(A.event.emit("test://pong", { seven: 7 }));
  await A.invoke("test_report", r);
})();
</script></body></html>)html";
};

// State shared by the command handler, the threads it detaches and the native event listener.
// report is written by test_report and read only after run_with_limit returns. channel is set by
// test_burst and reused by the navigation thread. send_after_navigation stays empty if no probe
// send fails.
struct Harness {
    atrium::Json report;
    std::mutex mutex;  // guards pong_payload and pong_thread
    std::string pong_payload;
    std::thread::id pong_thread;
    std::optional<atrium::Channel> channel;
    std::string send_after_navigation;  // the error of a send once the page has gone
};

TEST(PageIpc, APageCallsCommandsAndExchangesEventsAndChannelMessages) {
    Harness h;
    // second.html is served so that the page holding the channel can be replaced by a page that
    // makes no calls.
    auto context = testing_support::page_app_context(
        "test.page-ipc", {{"/index.html", PageAssets::kPage},
                          {"/second.html", "<!doctype html><title>second</title>"}});
    ASSERT_TRUE(context) << context.error().text;

    atrium::Builder builder;
    ASSERT_TRUE(builder.manage(std::make_shared<app_lib::LocalRecordingState>()));
    ASSERT_TRUE(builder.manage(std::make_shared<app_lib::NativeScreenShareState>()));
    // Test-only commands are answered here and the handler returns true; every other command falls
    // through to the client's real app_lib::invoke_handler, which uses the two states managed
    // above.
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "test_burst") {
            atrium::Args args(app, call);
            auto channel = args.channel("channel");
            auto count = args.u32("count");
            // A missing or malformed argument makes the handler return false without resolving the
            // call.
            if (!channel || !count) return false;
            // A copy is kept so that the thread started by test_report can send on this same
            // channel once the page is gone.
            h.channel = *channel;
            // Sending happens on a detached thread so the call resolves at once; the page waits
            // for the frames separately through allArrived. The loop stops at the first failed
            // send.
            std::thread([channel = *channel, count = *count] {
                for (std::uint32_t i = 0; i < count; ++i) {
                    // Message i is filled with the byte i and ends with i ^ 0xAA. For i = 1 it is
                    // 8,294,400 bytes of 1 ending in 0xAB, which the page records as [8294400, 1,
                    // 171].
                    std::vector<std::uint8_t> message(i % 2 ? kFrameBytes : 100,
                                                      static_cast<std::uint8_t>(i));
                    message.back() = static_cast<std::uint8_t>(i ^ 0xAA);
                    if (!channel.send(message)) return;
                }
            }).detach();
            call.responder.resolve(nullptr);
            return true;
        }
        // For the page's 1 << 19 copies of "é", which is two bytes in UTF-8, the JSON branch
        // answers [1048576, "é"]. The raw branch answers [1048576, 7, 9] for the page's filled
        // array with its last byte set to 9.
        if (call.command == "test_body") {  // what arrived: its size, first and last parts
            if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body))
                call.responder.resolve(Json{bytes->size(), bytes->front(), bytes->back()});
            else if (auto* json = std::get_if<Json>(&call.body); json && json->contains("text"))
                call.responder.resolve(Json{(*json)["text"].get<std::string>().size(),
                                            (*json)["text"].get<std::string>().substr(0, 2)});
            else
                call.responder.reject("no body");
            return true;
        }
        if (call.command == "test_bad_utf8") {  // e.g. a window title that is not UTF-8
            call.responder.resolve_json_text("\"a\xff\"");
            return true;
        }
        if (call.command == "test_emit_native") {
            // Larger than a datagram: the text travels through a shared slot.
            std::thread([app] {
                (void)app.emit("test://ping", Json{{"n", 1}, {"big", std::string(100'000, 'z')}});
            }).detach();
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "test_report") {
            h.report = std::get<Json>(call.body);
            call.responder.resolve(nullptr);
            // Then the page goes away: the channel it made must fail from then on.
            std::thread([&h, app] {
                (void)app.get_webview_window("main")->eval("location.href = '/second.html'");
                const std::vector<std::uint8_t> probe(16, 0);
                for (int i = 0; i < 200; ++i) {
                    auto sent = h.channel->send(probe);
                    if (!sent) {
                        h.send_after_navigation = sent.error().text;
                        break;
                    }
                    std::this_thread::sleep_for(50ms);
                }
                app.exit(0);
            }).detach();
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    // The thread id is kept so it can be compared with the test's own thread once the run is over.
    app->handle().listen("test://pong", [&](const atrium::Event& e) {
        std::lock_guard guard(h.mutex);
        h.pong_payload = e.payload;
        h.pong_thread = std::this_thread::get_id();
    });
    auto code = testing_support::run_with_limit(*app);
    ASSERT_TRUE(code);
    ASSERT_EQ(*code, 0) << "the page did not report within 60 s";

    const auto& r = h.report;
    // local_recording_status answers the same to a JSON body and to raw bytes, while
    // push_mic_audio_chunk, which reads a key named chunk, refuses a bytes body.
    EXPECT_EQ(r["json"], Json::parse(R"({"ok":{"state":"idle"}})"));
    EXPECT_EQ(r["bytesStatus"], Json::parse(R"({"ok":{"state":"idle"}})"));
    EXPECT_EQ(r["bytesChunk"]["error"],
              "invalid args `chunk` for command `push_mic_audio_chunk`: command "
              "push_mic_audio_chunk expected a value "
              "for key chunk but the IPC call used a bytes payload");
    EXPECT_EQ(r["largeBytes"], Json::parse(R"({"ok":[1048576,7,9]})"));
    EXPECT_EQ(r["largeJson"], (Json{{"ok", {1 << 20, "é"}}}));
    EXPECT_EQ(r["unknown"]["error"], "Command no_such_command not found");
    // Neither name is cut at the NUL into plugin:app|version, nor trimmed into
    // local_recording_status; both get the same refusal.
    for (const char* name : {"nulName", "controlName"})
        EXPECT_EQ(r[name], (Json{{"error", platform::kCommandNameNotPlainText}})) << name;
    // 2147483648 is 2^31, one more than the largest i32, 2147483647.
    EXPECT_EQ(r["outOfRange"]["error"],
              "invalid args `x` for command `remote_control_inject_mouse_move`: invalid value: "
              "integer `2147483648`, "
              "expected i32");
    EXPECT_EQ(r["permission"]["ok"], true);
    EXPECT_EQ(r["badUtf8"]["ok"], "a\uFFFD") << "an answer with a stray byte still arrives";
    // The page's 349525 empty objects serialize to 3 bytes each, less one comma, plus two
    // brackets: 349525 × 3 + 1 = 1,048,576 bytes. The expected limit in the message is computed
    // from that same length.
    EXPECT_EQ(r["wide"]["error"],
              "command remote_control_input_permission has a body that is made of values that "
              "would take more than " +
                  std::to_string(atrium::json_read::most_held(1024 * 1024)) + " bytes");
    EXPECT_LT(r["wideMs"].get<double>(), 1000) << "a 1 MiB body is read in linear time";
    EXPECT_EQ(r["noFps"]["error"],
              "invalid args `fps` for command `start_native_screen_share`: command "
              "start_native_screen_share missing "
              "required key fps");
    EXPECT_EQ(r["badChannel"]["error"],
              "invalid channel value `bogus`, expected a string in the `__CHANNEL__:ID` format");
    // The answer depends on whether a sound server is reachable through PULSE_SERVER in the test's
    // environment.
    if (std::getenv("PULSE_SERVER"))
        EXPECT_EQ(r["shareAudio"], Json::parse(R"({"ok":null})"));
    else  // the client itself may run without a sound server
        EXPECT_TRUE(r["shareAudio"]["error"].get<std::string>().starts_with(
            "нет устройства вывода звука: "));
    EXPECT_EQ(r["shareAudioStop"], Json::parse(R"({"ok":null})"));
    Json frames = Json::array();
    // Built from the same rule the sending thread uses: the size alternates, the first byte is i
    // and the last is i ^ 0xAA.
    for (int i = 0; i < 6; ++i) frames.push_back({i % 2 ? kFrameBytes : 100, i, i ^ 0xAA});
    EXPECT_EQ(r["frames"], frames) << "every message, whole and in order";
    EXPECT_EQ(r["ping"], Json::parse(R"({"n":1,"big":100000})"));
    EXPECT_EQ(r["pong"], Json::parse(R"({"ok":null})"));
    // The message names the channel by the id kept in the Harness.
    EXPECT_EQ(h.send_after_navigation,
              "channel " + std::to_string(h.channel->id()) + " is closed: the page is gone");
    {
        std::lock_guard guard(h.mutex);
        EXPECT_EQ(h.pong_payload, R"({"seven":7})");
        EXPECT_NE(h.pong_thread, std::this_thread::get_id())
            << "native listeners of page events run on a worker";
    }
}

// The peak resident size since the last reset_peak(), and the size now, in bytes.
std::size_t status_bytes(std::string_view field) {
    // Fields in /proc/self/status are given in kB, so the number is multiplied by 1024. For
    // "VmRSS:   123456 kB", stoul skips the spaces, stops at " kB" and gives 126,418,944 bytes. A
    // field that is not found gives 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoul(line.substr(field.size())) * 1024;
    return 0;
}
void reset_peak() {
    // On Linux, writing 5 to clear_refs resets the process's peak resident size, VmHWM.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// big() starts the large call without awaiting it, makes a cheap call, then awaits both, so the
// cheap answer shows the client still answers while a huge body is refused. For the objects,
// floor((33554432 − 1) / 3) = 11184810 empty objects serialize to 11184810 × 3 + 1 = 33554431
// bytes. That is just under the 33554432-byte limit, so they are refused by the size of their
// values rather than by their length.
constexpr const char* kOversizedPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
// A call far larger than any a page needs, and a cheap one made right after it.
async function big(body) {
  const answer = settle(A.invoke("remote_control_input_permission", body));
  const cheap = await settle(A.invoke("remote_control_input_permission"));
  return { answer: await answer, cheap };
}
(async () => {
  const r = {};
  await A.invoke("test_mark");
  r.raw = await big(new Uint8Array(256 * 1024 * 1024));
  r.text = await big("x".repeat(256 * 1024 * 1024));
  const objects = Array.from({ length: Math.floor((32 * 1024 * 1024 - 1) / 3) }, () => ({}));
  r.objectsLength = objects.length * 3 + 1;
  r.objects = await big(objects);
  await A.invoke("test_report", r);
})();
</script></body></html>)html";

TEST(PageIpc, OversizedBodiesAreRefusedWithoutTheClientHoldingThemAndLaterCallsAreAnswered) {
    auto context = testing_support::page_app_context("test.page-ipc-oversized",
                                                     {{"/index.html", kOversizedPage}});
    ASSERT_TRUE(context) << context.error().text;
    Json report;
    std::size_t before = 0, peak = 0;
    atrium::Builder builder;
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "test_mark") {
            // Resetting the peak and taking the resident size here, just before the large calls,
            // leaves the page's load and earlier work out of the measured growth.
            reset_peak();
            before = status_bytes("VmRSS:");
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "test_report") {
            peak = status_bytes("VmHWM:");
            report = std::get<Json>(call.body);
            call.responder.resolve(nullptr);
            app.exit(0);
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    // Three 256 MiB and 32 MiB bodies are built and sent by the page, so this run is given 120 s
    // instead of the default used by the other tests.
    auto code = testing_support::run_with_limit(*app, 120s);
    ASSERT_TRUE(code);
    ASSERT_EQ(*code, 0) << "the page did not report within 120 s";

    const std::string too_long =
        "command remote_control_input_permission has a body that is longer than 33554432 bytes";
    EXPECT_EQ(report["raw"]["answer"]["error"], too_long);
    EXPECT_EQ(report["text"]["answer"]["error"], too_long);
    EXPECT_EQ(report["objects"]["answer"]["error"],
              "command remote_control_input_permission has a body that is made of values that "
              "would take more than " +
                  std::to_string(
                      atrium::json_read::most_held(report["objectsLength"].get<std::size_t>())) +
                  " bytes");
    for (const char* name : {"raw", "text", "objects"})
        EXPECT_EQ(report[name]["cheap"]["ok"], true) << name;
    // The peak is kept up to date lazily: it may read below the size taken after its reset.
    const std::size_t growth = peak > before ? peak - before : 0;
    // Any growth at or above 256 MiB would mean a whole raw or text body had been held in the
    // client.
    EXPECT_LT(growth, std::size_t{256} * 1024 * 1024)
        << "the client never held a 256 MiB body, nor the values of the 32 MiB one";
    // growth >> 20 prints the growth in whole MiB.
    std::printf("peak growth: %zu MiB\n", growth >> 20);
}

}  // namespace
