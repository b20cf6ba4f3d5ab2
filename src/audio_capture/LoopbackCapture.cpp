/*
 * Runs a loopback stream on a detached thread and feeds its packets into an audio pipe.
 * start_loopback_capture creates the LostSound record and the pipe, then spawns the thread that
 * runs stream_loopback. It then waits briefly for a failure report. The returned LoopbackCapture
 * holds the pipe and the shared stop flag, which the thread checks between packet waits.
 * stream_loopback opens the stream through open_stream and opens it again after a read error. It
 * marks the chunk after lost sound so the pipe places it afresh.
 */
#include "audio_capture/LoopbackCapture.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "atrium/Log.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace app_lib::audio_capture {
namespace {

using platform::fail;
using platform::Result;
namespace log = atrium::log;

using ReportSender = platform::mpsc::Sender<Result<void>>;

// Puts `prefix` before a failed step's error text; a success passes through.
Result<void> worded(Result<void> step, const std::string& prefix) {
    if (!step) return fail(prefix + step.error().text);
    return {};
}

// Activates, prepares and starts a stream.
Result<platform::LoopbackClient> open_stream(const LoopbackTexts& texts,
                                             const ActivateLoopback& activate) {
    // Activation errors come back unchanged, since they are already worded; each later step adds
    // its own prefix, and the first failure skips the rest.
    auto client = activate();
    if (!client) return tl::unexpected(client.error());
    if (auto r = worded(client->initialize(), texts.initialize); !r)
        return tl::unexpected(r.error());
    if (auto r = worded(client->create_event(), "не удалось создать event handle: "); !r)
        return tl::unexpected(r.error());
    if (auto r = worded(client->get_capture_service(), "не удалось получить capture client: "); !r)
        return tl::unexpected(r.error());
    if (auto r = worded(client->start(), texts.start); !r) return tl::unexpected(r.error());
    return client;
}

Result<void> stream_loopback(const LoopbackTexts& texts, const ActivateLoopback& activate,
                             const ChunkSender& chunk_tx, const std::atomic<bool>& stop,
                             LostSound& lost) {
    // The stream starts at once: the pipe keeps the sound from the file's time 0 on, however
    // long the encoder takes to start.
    auto client = open_stream(texts, activate);
    // Only a failed first open ends the thread with an error; later failures go through reopen.
    if (!client) return tl::unexpected(client.error());

    auto& clock = platform::steady_clock();
    const auto stream_start = clock.now();
    std::uint64_t chunks = 0;
    std::vector<std::uint8_t> queue;
    // Set by a discontinuity or a reopen, and held until a non-empty chunk can carry it to the
    // pipe.
    bool resync = false;
    // Opens the stream again after it failed, until it runs or the capture stops; false when
    // it stopped first.
    auto reopen = [&](const std::string& why) {
        log::warn(texts.log_target, texts.read + why + " — открываем поток заново");
        lost.note("поток звука прервался (" + why + ")", true);
        const auto since = clock.now();
        // While reopening, `client` holds an error, so the exit path below does not stop it.
        client = tl::unexpected(platform::Error{why});  // the old stream is released here
        std::string last;
        // The flag is checked before and after each 250 ms sleep, so a stop ends the retries
        // without another open.
        while (!stop.load()) {
            std::this_thread::sleep_for(kLoopbackReopenEvery);
            if (stop.load()) break;
            client = open_stream(texts, activate);
            if (client) {
                log::info(texts.log_target,
                          fmt::format("{}: поток открыт заново через {}",
                                      texts.read.substr(0, texts.read.find(": read failed")),
                                      log::format_duration(clock.now() - since)));
                // Clears the away mark; resync makes the next sent chunk start a new count in the
                // pipe.
                lost.back();
                resync = true;
                return true;
            }
            // A repeated error text is logged only once, until the text changes.
            if (client.error().text != last)
                log::warn(texts.log_target, texts.read + (last = client.error().text));
        }
        return false;
    };
    for (;;) {
        // Checked once per turn, so the exit waits at most one packet wait (1 s).
        if (stop.load()) {
            const auto elapsed = log::format_duration(clock.now() - stream_start);
            log::info(texts.log_target,
                      texts.stop_names_tick
                          ? fmt::format("{}{} в этом тике, выходим (отправлено {} чанков за {})",
                                        texts.stop_prefix, elapsed, chunks, elapsed)
                          : fmt::format("{}(отправлено {} чанков за {})", texts.stop_prefix, chunks,
                                        elapsed));
            break;
        }
        // A wait with no packet goes back to the stop check.
        if (!client->wait_for_packet(kLoopbackPacketWait)) continue;
        auto packet = client->read_packet(queue);
        if (!packet) {
            // A stream that failed gives nothing more: it is opened again.
            (void)reopen(packet.error().text);
            continue;
        }
        // A packet after lost sound starts a new count: the pipe places it by its own time.
        if (packet->moved)
            lost.note("устройство вывода сменилось", false);
        else if (packet->discontinuity)
            lost.note("сервер звука пропустил часть звука", false);
        resync = resync || packet->discontinuity;
        // A packet that added nothing sends nothing and keeps resync pending.
        if (queue.empty()) continue;
        ++chunks;
        // Copying rather than moving lets `queue` keep its capacity for the next read.
        std::vector<std::uint8_t> chunk(queue.begin(), queue.end());
        queue.clear();
        (void)chunk_tx.send(std::move(chunk), std::exchange(resync, false));
    }
    // Only a running client is stopped; its stop error is ignored.
    if (client) (void)client->stop();
    log::info(texts.log_target, texts.stopped);
    return {};
}

}  // namespace

LoopbackCapture::LoopbackCapture(AudioPipeServer pipe, StopFlag stop, LostSoundRef lost)
    : pipe_(std::move(pipe)), stop_(std::move(stop)), lost_(std::move(lost)) {}

LoopbackCapture::~LoopbackCapture() {
    release();
}

LoopbackCapture& LoopbackCapture::operator=(LoopbackCapture&& other) noexcept {
    if (this != &other) {
        // Ends the capture held before, as the destructor does.
        release();
        pipe_ = std::move(other.pipe_);
        stop_ = std::move(other.stop_);
        lost_ = std::move(other.lost_);
    }
    return *this;
}

void LoopbackCapture::release() {
    // The thread sees the flag at its next check; nothing waits for it. A moved-from capture has a
    // null stop_, so it sets nothing.
    if (stop_) stop_->store(true);
    pipe_.reset();
    stop_.reset();
}

Result<LoopbackCapture> start_loopback_capture(std::string_view base, LoopbackTexts texts,
                                               ActivateLoopback activate, VideoTimelineRef timeline,
                                               std::chrono::milliseconds wait) {
    auto lost = std::make_shared<LostSound>(base == "process-audio" ? "звук окна" : "звук системы");
    auto pipe = create_audio_pipe(base, kLoopbackSource, std::move(timeline), lost);
    if (!pipe) return tl::unexpected(pipe.error());
    // The flag and the lost record are shared with the thread, so either side may outlive the
    // other.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [report_tx, report_rx] = platform::mpsc::channel<Result<void>>();
    auto started = platform::NativeThread::spawn_detached(
        [texts = std::move(texts), activate = std::move(activate), chunk_tx = pipe->chunk_tx(),
         report_tx = std::move(report_tx), stop, lost] {
            auto result = stream_loopback(texts, activate, chunk_tx, *stop, *lost);
            (void)report_tx.send(result);
            if (!result) log::error(texts.log_target, texts.failed + result.error().text);
        });
    // A thread that could not start sends no report, so this is checked before waiting.
    if (!started) return fail("не удалось запустить поток захвата звука: " + started.error().text);
    // A healthy thread reports only when it ends, so a good start takes the whole wait.
    auto report = report_rx.receive_for(wait);
    // No report within `wait` counts as a good start, as does a success report.
    if (report && !*report) return tl::unexpected(report->error());
    return LoopbackCapture(std::move(*pipe), std::move(stop), std::move(lost));
}

}  // namespace app_lib::audio_capture
