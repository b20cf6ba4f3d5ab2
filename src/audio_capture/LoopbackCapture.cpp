#include "audio_capture/LoopbackCapture.h"

#include <fmt/format.h>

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

Result<void> worded(Result<void> step, const std::string& prefix) {
    if (!step) return fail(prefix + step.error().text);
    return {};
}

Result<void> stream_loopback(const LoopbackTexts& texts, const ActivateLoopback& activate,
                             const ChunkSender& chunk_tx, const std::atomic<bool>& stop) {
    auto client = activate();
    if (!client) return tl::unexpected(client.error());
    if (auto r = worded(client->initialize(), texts.initialize); !r) return r;
    if (auto r = worded(client->create_event(), "не удалось создать event handle: "); !r) return r;
    if (auto r = worded(client->get_capture_service(), "не удалось получить capture client: "); !r)
        return r;
    // The stream starts at once: the pipe keeps the sound from the file's time 0 on, however
    // long the encoder takes to start.
    if (auto r = worded(client->start(), texts.start); !r) return r;

    auto& clock = platform::steady_clock();
    const auto stream_start = clock.now();
    std::uint64_t chunks = 0;
    std::vector<std::uint8_t> queue;
    bool resync = false;
    for (;;) {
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
        if (!client->wait_for_packet(kLoopbackPacketWait)) continue;
        auto packet = client->read_packet(queue);
        if (!packet) {
            log::warn(texts.log_target, texts.read + packet.error().text);
            continue;
        }
        // A packet after lost sound starts a new count: the pipe places it by its own time.
        resync = resync || packet->discontinuity;
        if (queue.empty()) continue;
        ++chunks;
        std::vector<std::uint8_t> chunk(queue.begin(), queue.end());
        queue.clear();
        (void)chunk_tx.send(std::move(chunk), std::exchange(resync, false));
    }
    (void)client->stop();
    log::info(texts.log_target, texts.stopped);
    return {};
}

}  // namespace

LoopbackCapture::LoopbackCapture(AudioPipeServer pipe, StopFlag stop)
    : pipe_(std::move(pipe)), stop_(std::move(stop)) {}

LoopbackCapture::~LoopbackCapture() {
    release();
}

LoopbackCapture& LoopbackCapture::operator=(LoopbackCapture&& other) noexcept {
    if (this != &other) {
        release();
        pipe_ = std::move(other.pipe_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

void LoopbackCapture::release() {
    if (stop_) stop_->store(true);
    pipe_.reset();
    stop_.reset();
}

Result<LoopbackCapture> start_loopback_capture(std::string_view base, LoopbackTexts texts,
                                               ActivateLoopback activate, VideoTimelineRef timeline,
                                               std::chrono::milliseconds wait) {
    auto pipe = create_audio_pipe(base, kLoopbackSource, std::move(timeline));
    if (!pipe) return tl::unexpected(pipe.error());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [report_tx, report_rx] = platform::mpsc::channel<Result<void>>();
    auto started = platform::NativeThread::spawn_detached(
        [texts = std::move(texts), activate = std::move(activate), chunk_tx = pipe->chunk_tx(),
         report_tx = std::move(report_tx), stop] {
            auto result = stream_loopback(texts, activate, chunk_tx, *stop);
            (void)report_tx.send(result);
            if (!result) log::error(texts.log_target, texts.failed + result.error().text);
        });
    if (!started) return fail("не удалось запустить поток захвата звука: " + started.error().text);
    // A healthy thread reports only when it ends, so a good start takes the whole wait.
    auto report = report_rx.receive_for(wait);
    if (report && !*report) return tl::unexpected(report->error());
    return LoopbackCapture(std::move(*pipe), std::move(stop));
}

}  // namespace app_lib::audio_capture
