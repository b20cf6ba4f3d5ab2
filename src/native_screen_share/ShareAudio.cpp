/*
 * Streams the system's loopback sound to the page on a detached thread. Each message holds a
 * header with the microseconds since the stream started, followed by one packet's bytes. The start
 * waits a fixed time for the thread's report; the thread reports only when its stream function
 * returns, so an early failure reaches the caller. A stream ends only through the shared stop flag
 * or a failed send.
 */
#include "native_screen_share/ShareAudio.h"

#include <vector>

#include "atrium/Log.h"
#include "native_screen_share/LittleEndian.h"
#include "native_screen_share/ScreenShareCapture.h"
#include "platform/Clock.h"
#include "platform/LoopbackAudio.h"
#include "platform/Mpsc.h"
#include "platform/Thread.h"

namespace app_lib::native_screen_share {
namespace {

using platform::fail;
using platform::Result;

using ReportSender = platform::mpsc::Sender<Result<void>>;

// Keeps success as is and puts `prefix` before a failure's text.
Result<void> with_prefix(Result<void> step, const char* prefix) {
    if (!step) return fail(prefix + step.error().text);
    return {};
}

// Prepares the loopback stream and sends its packets until `stop` is set or a send fails.
Result<void> stream_share_audio(const std::atomic<bool>& stop, const atrium::Channel& channel) {
    // Thread set-up comes first; its failure is returned without a prefix.
    if (auto ready = platform::init_audio_thread(); !ready) return ready;
    auto device = platform::default_render_device();
    if (!device) return fail("нет устройства вывода звука: " + device.error().text);
    auto client = (*device)->activate_loopback();
    if (!client) return fail("не удалось получить audio client: " + client.error().text);
    // The four set-up steps run in order, and the first failure returns at once without trying the
    // rest.
    if (auto r = with_prefix(client->initialize(),
                             "не удалось инициализировать loopback-захват звука демонстрации: ");
        !r)
        return r;
    if (auto r = with_prefix(client->create_event(), "не удалось создать event handle: "); !r)
        return r;
    if (auto r = with_prefix(client->get_capture_service(), "не удалось получить capture client: ");
        !r)
        return r;
    if (auto r = with_prefix(client->start(), "не удалось запустить захват звука демонстрации: ");
        !r)
        return r;

    auto& clock = platform::steady_clock();
    const auto stream_start = clock.now();
    // The message is built in place: its header, then the packet that read_packet appends.
    std::vector<std::uint8_t> message(kAudioHeaderBytes);
    while (!stop.load(std::memory_order_acquire)) {
        // A wait with no packet just loops, so the stop is checked every kAudioPacketWait.
        if (!client->wait_for_packet(kAudioPacketWait)) continue;
        if (auto packet = client->read_packet(message); !packet) {
            atrium::log::warn(kLogTarget,
                              "native screen share audio: read failed: " + packet.error().text);
            // Shrinking back to the header drops any partial append; a read failure skips one
            // packet, not the stream.
            message.resize(kAudioHeaderBytes);
            continue;
        }
        // Nothing was appended, so there is nothing to send.
        if (message.size() == kAudioHeaderBytes) continue;
        const auto elapsed =
            std::chrono::floor<std::chrono::microseconds>(clock.now() - stream_start);
        // The timestamp is taken at send time from stream_start and written little-endian at
        // offset 0.
        put_le(message.data(), static_cast<std::uint64_t>(elapsed.count()));
        const bool sent = channel.send(message).has_value();
        // The size is reset before the send result is checked, so the next packet starts right
        // after the header.
        message.resize(kAudioHeaderBytes);
        if (!sent) {
            atrium::log::info(kLogTarget,
                              "native screen share audio: channel закрыт, останавливаем отправку");
            break;
        }
    }
    (void)client->stop();
    return {};
}

void screen_share_audio_thread(const ReportSender& report, const AudioStopFlag& stop,
                               const atrium::Channel& channel) {
    // The report is sent on success as well as failure.
    auto result = stream_share_audio(*stop, channel);
    (void)report.send(result);
    if (!result)
        atrium::log::error(kLogTarget,
                           "native screen share audio thread stopped: " + result.error().text);
}

}  // namespace

Result<AudioStopFlag> start_share_audio_capture(atrium::Channel channel) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [report_tx, report_rx] = platform::mpsc::channel<Result<void>>();
    // Detached: nothing joins the thread, which holds its own copies of the report sender, flag
    // and channel.
    auto started = platform::NativeThread::spawn_detached(
        [report_tx = std::move(report_tx), stop, channel = std::move(channel)] {
            screen_share_audio_thread(report_tx, stop, channel);
        });
    if (!started)
        return fail("не удалось запустить захват звука демонстрации: " + started.error().text);
    // A healthy thread reports only when it ends, so a good start takes the whole wait.
    auto report = report_rx.receive_for(kAudioStartWait);
    // Only a failure report fails the start. A timeout means the thread is still streaming, and an
    // early success report also answers the flag.
    if (report && !*report) return fail(report->error().text);
    return stop;
}

}  // namespace app_lib::native_screen_share
