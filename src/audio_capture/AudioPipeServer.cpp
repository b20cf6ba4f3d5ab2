#include "audio_capture/AudioPipeServer.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <span>
#include <utility>

#include "atrium/Log.h"
#include "platform/ScreenCapture.h"
#include "platform/Thread.h"

namespace app_lib::audio_capture {
namespace {

using platform::fail;
using platform::Result;
namespace log = atrium::log;

}  // namespace

std::uint64_t PcmFormat::bytes_in(std::chrono::nanoseconds d) const {
    if (d.count() <= 0) return 0;
    const auto frames = static_cast<std::uint64_t>(d.count()) * sample_rate / 1'000'000'000u;
    return frames * frame_bytes();
}

AudioPipeServer::AudioPipeServer(std::string path, ChunkSender chunk_tx,
                                 std::shared_ptr<std::atomic<bool>> stopped,
                                 std::shared_ptr<platform::AudioPipe> pipe)
    : path_(std::move(path)),
      chunk_tx_(std::move(chunk_tx)),
      stopped_(std::move(stopped)),
      pipe_(std::move(pipe)) {}

AudioPipeServer& AudioPipeServer::operator=(AudioPipeServer&& other) noexcept {
    if (this != &other) {
        cancel_pending_io();
        path_ = std::move(other.path_);
        chunk_tx_ = std::move(other.chunk_tx_);
        stopped_ = std::move(other.stopped_);
        pipe_ = std::move(other.pipe_);
    }
    return *this;
}

AudioPipeServer::~AudioPipeServer() {
    cancel_pending_io();
}

void AudioPipeServer::cancel_pending_io() {
    if (!stopped_) return;
    stopped_->exchange(true);
    // The pipe object lives as long as either side holds it, so its handle is never one the
    // writer has already closed. The cancel also ends a writer still waiting for its reader
    // and frees the pipe's path at once.
    const std::uint64_t handle = pipe_->handle();
    const bool cancelled = pipe_->cancel();
    if (handle != 0)
        log::info(kLogTarget, fmt::format("audio pipe: CancelIoEx(handle={}) вызван, успешно={}",
                                          log::format_handle(handle), cancelled));
    else
        log::info(kLogTarget,
                  "audio pipe: cancel_pending_io вызван до подключения ffmpeg — нечего отменять");
    stopped_.reset();
    pipe_.reset();
}

Result<AudioPipeServer> create_audio_pipe(std::string_view base, PcmFormat format,
                                          VideoTimelineRef timeline) {
    const std::string name = fmt::format("tavrix-{}-{}", base, platform::current_process_id());
    auto created = platform::AudioPipe::create(name);
    if (!created)
        return fail(fmt::format("не удалось создать пайп {}: {}", base, created.error().text));
    std::shared_ptr<platform::AudioPipe> pipe(std::move(*created));
    auto [tx, rx] = platform::mpsc::channel<Chunk>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto receiver = std::make_shared<platform::mpsc::Receiver<Chunk>>(std::move(rx));
    auto started = platform::NativeThread::spawn_detached(
        [pipe, receiver, base = std::string(base), stopped, timeline, format] {
            audio_pipe_writer_thread(pipe, *receiver, base, *stopped, timeline, format,
                                     platform::steady_clock());
        });
    if (!started) {
        pipe->cancel();
        return fail(fmt::format("не удалось создать пайп {}: поток записи не запустился: {}", base,
                                started.error().text));
    }
    std::string path = pipe->path();
    return AudioPipeServer(std::move(path), ChunkSender(std::move(tx)), std::move(stopped),
                           std::move(pipe));
}

void audio_pipe_writer_thread(const std::shared_ptr<platform::AudioPipe>& pipe,
                              platform::mpsc::Receiver<Chunk>& chunk_rx, const std::string& base,
                              const std::atomic<bool>& stopped, const VideoTimelineRef& timeline,
                              PcmFormat format, platform::Clock& clock) {
    const auto start = clock.now();
    // However the writer leaves, its end of the pipe closes with it: the encoder finishes its
    // file only once every input has ended, and the server may hold the pipe until the stop.
    struct CloseOnLeave {
        platform::AudioPipe& pipe;
        ~CloseOnLeave() { pipe.close(); }
    } close_on_leave{*pipe};
    // Until the encoder opens the pipe, what the producers send waits here, the oldest
    // dropped beyond kQueueBeforeReader (an encoder that failed before opening its inputs
    // would otherwise let it pile up until the stop).
    std::deque<Chunk> held;
    std::uint64_t held_bytes = 0;
    for (;;) {
        auto connected = pipe->wait_for_reader(kChunkReceiveWait);
        if (!connected) {
            log::warn(kLogTarget, fmt::format("audio pipe {}: ffmpeg не подключился: {}", base,
                                              connected.error().text));
            return;
        }
        if (*connected) break;
        while (auto chunk = chunk_rx.try_receive()) {
            held_bytes += chunk->size();
            held.push_back(std::move(*chunk));
        }
        while (held_bytes > format.bytes_in(kQueueBeforeReader)) {
            held_bytes -= held.front().size();
            held.pop_front();
        }
    }
    auto next_chunk = [&]() -> tl::expected<Chunk, platform::mpsc::ReceiveError> {
        if (held.empty()) return chunk_rx.receive_for(kChunkReceiveWait);
        Chunk chunk = std::move(held.front());
        held.pop_front();
        return chunk;
    };
    const auto connected_at = clock.now();
    // The sound's time line starts with the video's frame 0 when that came first.
    auto origin = connected_at;
    if (const std::int64_t video_origin = timeline ? timeline->origin_ns.load() : 0;
        video_origin != 0)
        origin =
            std::min(origin, platform::Clock::TimePoint(std::chrono::nanoseconds(video_origin)));
    log::info(kLogTarget, fmt::format("audio pipe {}: ffmpeg подключился через {}", base,
                                      log::format_duration(connected_at - start)));
    log::info(kLogTarget, fmt::format("audio pipe {}: raw handle сохранён ({})", base,
                                      log::format_handle(pipe->handle())));

    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
    std::uint64_t fed = 0;  // bytes of audio and silence on the time line
    // Since when the writer has found nothing to write: a source silent that long that then
    // delivers has resumed after a silence. Time the writer spent blocked in a write is not
    // silence: what queued meanwhile is the source's sound of that time, written in order.
    constexpr auto kBusy = platform::Clock::TimePoint::max();
    auto idle_since = held.empty() ? connected_at : kBusy;
    Chunk silence;
    auto write = [&](std::span<const std::uint8_t> data) {
        auto written = pipe->write(data);
        if (!written)
            log::info(
                kLogTarget,
                fmt::format("audio pipe {}: запись завершена ({}), написано {} чанков, {} байт",
                            base, written.error().text, chunks, bytes));
        return written.has_value();
    };
    // Silence up to `target` bytes of the time line.
    auto pad_to = [&](std::uint64_t target) {
        if (target <= fed) return true;
        silence.assign(static_cast<std::size_t>(target - fed), 0);
        fed = target;
        return write(silence);
    };
    for (;;) {
        if (stopped.load()) {
            log::info(kLogTarget,
                      fmt::format("audio pipe {}: обнаружен флаг stopped, выходим из цикла записи "
                                  "(написано {} чанков, {} байт)",
                                  base, chunks, bytes));
            break;
        }
        if (timeline && timeline->ended.load()) {
            log::info(kLogTarget,
                      fmt::format("audio pipe {}: видео закончилось, закрываем пайп (написано {} "
                                  "чанков, {} байт)",
                                  base, chunks, bytes));
            break;
        }
        const auto before = clock.now();
        auto chunk = next_chunk();
        const auto now = clock.now();
        if (chunk) {
            const std::uint64_t due = format.bytes_in(now - origin);
            // A source that resumes after a silence: its chunk is what it captured just now.
            const bool resumed = idle_since != kBusy && now - idle_since >= kSilenceAfter;
            idle_since = kBusy;
            if (resumed && due > chunk->size() && !pad_to(due - chunk->size())) break;
            std::span<const std::uint8_t> data(*chunk);
            if (const std::uint64_t limit = due + format.bytes_in(kLeadLimit);
                fed + data.size() > limit) {
                const std::uint64_t excess = fed + data.size() - limit;
                data = data.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(
                    data.size(), (excess + format.frame_bytes() - 1) / format.frame_bytes() *
                                     format.frame_bytes())));
            }
            if (!data.empty() && !write(data)) break;
            ++chunks;
            bytes += data.size();
            fed += data.size();
        } else if (chunk.error() == platform::mpsc::ReceiveError::Closed) {
            log::info(kLogTarget,
                      fmt::format("audio pipe {}: канал-отправитель закрыт, выходим (написано {} "
                                  "чанков, {} байт)",
                                  base, chunks, bytes));
            break;
        } else if (idle_since == kBusy) {
            idle_since = before;
        } else if (format.bytes_in(now - origin) > fed + format.bytes_in(kSilenceAfter)) {
            // A silent source: fill the gap up to the present, less a margin.
            if (!pad_to(format.bytes_in(now - origin - kSilenceMargin))) break;
        }
    }
    log::info(kLogTarget,
              fmt::format("audio pipe {}: поток-писатель завершён, пайп будет закрыт", base));
}

}  // namespace app_lib::audio_capture
