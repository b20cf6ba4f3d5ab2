#include "audio_capture/AudioPipeServer.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <span>
#include <thread>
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

AudioPipeServer::AudioPipeServer(std::string path, ChunkSender chunk_tx,
                                 std::shared_ptr<std::atomic<bool>> stopped,
                                 std::shared_ptr<platform::AudioPipe> pipe,
                                 VideoTimelineRef timeline)
    : path_(std::move(path)),
      chunk_tx_(std::move(chunk_tx)),
      stopped_(std::move(stopped)),
      pipe_(std::move(pipe)),
      timeline_(std::move(timeline)) {}

AudioPipeServer& AudioPipeServer::operator=(AudioPipeServer&& other) noexcept {
    if (this != &other) {
        cancel_pending_io();
        path_ = std::move(other.path_);
        chunk_tx_ = std::move(other.chunk_tx_);
        stopped_ = std::move(other.stopped_);
        pipe_ = std::move(other.pipe_);
        timeline_ = std::move(other.timeline_);
    }
    return *this;
}

AudioPipeServer::~AudioPipeServer() {
    cancel_pending_io();
}

void AudioPipeServer::cancel_pending_io() {
    if (!stopped_) return;
    stopped_->exchange(true);
    // A writer whose encoder reads a running video writes what its source sent up to the
    // video's end and then ends the pipe itself; the encoder's end (or its kill) ends a write
    // that blocks.
    if (timeline_ && timeline_->origin_ns.load() != 0 && pipe_->handle() != 0) {
        log::info(kLogTarget, fmt::format("audio pipe: источник закрыт, пайп (handle={}) "
                                          "допишет звук до конца видео",
                                          log::format_handle(pipe_->handle())));
        stopped_.reset();
        pipe_.reset();
        timeline_.reset();
        return;
    }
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
    timeline_.reset();
}

Result<AudioPipeServer> create_audio_pipe(std::string_view base, PipeSource source,
                                          VideoTimelineRef timeline, LostSoundRef lost) {
    const std::string name = fmt::format("tavrix-{}-{}", base, platform::current_process_id());
    auto created = platform::AudioPipe::create(name);
    if (!created)
        return fail(fmt::format("не удалось создать пайп {}: {}", base, created.error().text));
    std::shared_ptr<platform::AudioPipe> pipe(std::move(*created));
    auto [tx, rx] = platform::mpsc::channel<TimedChunk>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto receiver = std::make_shared<platform::mpsc::Receiver<TimedChunk>>(std::move(rx));
    auto started = platform::NativeThread::spawn_detached(
        [pipe, receiver, base = std::string(base), stopped, timeline, source, lost] {
            audio_pipe_writer_thread(pipe, *receiver, base, *stopped, timeline, source,
                                     platform::steady_clock(), lost);
        });
    if (!started) {
        pipe->cancel();
        return fail(fmt::format("не удалось создать пайп {}: поток записи не запустился: {}", base,
                                started.error().text));
    }
    std::string path = pipe->path();
    return AudioPipeServer(std::move(path), ChunkSender(std::move(tx)), std::move(stopped),
                           std::move(pipe), std::move(timeline));
}

void audio_pipe_writer_thread(const std::shared_ptr<platform::AudioPipe>& pipe,
                              platform::mpsc::Receiver<TimedChunk>& chunk_rx,
                              const std::string& base, const std::atomic<bool>& stopped,
                              const VideoTimelineRef& timeline, PipeSource source,
                              platform::Clock& clock, const LostSoundRef& lost) {
    using TimePoint = platform::Clock::TimePoint;
    const auto start = clock.now();
    // However the writer leaves, its end of the pipe closes with it: the encoder finishes its
    // file only once every input has ended, and the server may hold the pipe until the stop.
    struct CloseOnLeave {
        platform::AudioPipe& pipe;
        ~CloseOnLeave() { pipe.close(); }
    } close_on_leave{*pipe};
    // Until the encoder opens the pipe and the video has started, what the producers send waits
    // here, the oldest dropped beyond kHeldBeforeReader bytes.
    std::deque<TimedChunk> held;
    std::size_t held_bytes = 0;
    std::uint64_t dropped_held = 0;
    auto hold = [&](TimedChunk chunk) {
        held_bytes += chunk.bytes.size();
        held.push_back(std::move(chunk));
        while (held_bytes > kHeldBeforeReader) {
            held_bytes -= held.front().bytes.size();
            dropped_held += held.front().bytes.size();
            held.pop_front();
        }
    };
    for (;;) {
        auto connected = pipe->wait_for_reader(kChunkReceiveWait);
        if (!connected) {
            log::warn(kLogTarget, fmt::format("audio pipe {}: ffmpeg не подключился: {}", base,
                                              connected.error().text));
            return;
        }
        if (*connected) break;
        while (auto chunk = chunk_rx.try_receive()) hold(std::move(*chunk));
    }
    while (auto chunk = chunk_rx.try_receive()) hold(std::move(*chunk));
    const auto connected_at = clock.now();
    log::info(kLogTarget, fmt::format("audio pipe {}: ffmpeg подключился через {}", base,
                                      log::format_duration(connected_at - start)));
    log::info(kLogTarget, fmt::format("audio pipe {}: raw handle сохранён ({})", base,
                                      log::format_handle(pipe->handle())));
    if (dropped_held != 0)
        log::warn(kLogTarget,
                  fmt::format("audio pipe {}: до подключения ffmpeg отброшено {} байт (старейшие)",
                              base, dropped_held));

    const std::uint32_t frame_bytes = source.format.frame_bytes();
    // What the source lost, as the time line finds it, is added to `lost` as it is found.
    std::int64_t lost_told = 0;
    SoundTimeline* timeline_of_sound = nullptr;
    auto report_lost = [&] {
        if (!lost || !timeline_of_sound) return;
        const std::int64_t found = timeline_of_sound->lost_frames();
        if (found == lost_told) return;
        const auto more = source.format.duration_of(found - lost_told);
        lost_told = found;
        lost->add(more);
        log::warn(kLogTarget, fmt::format("audio pipe {}: источник потерял {} звука", base,
                                          log::format_duration(more)));
    };
    SoundTimeline line(
        source.format, source.timing,
        [&](std::span<const std::uint8_t> data) {
            report_lost();
            if (auto written = pipe->write(data); !written) {
                log::info(
                    kLogTarget,
                    fmt::format("audio pipe {}: запись завершена ({}), написано {} чанков, {} байт",
                                base, written.error().text, line.chunks(),
                                static_cast<std::uint64_t>(line.sound_frames()) * frame_bytes));
                return false;
            }
            return true;
        },
        [&]() -> std::optional<TimePoint> {
            if (!timeline) return std::nullopt;
            // The end counts as soon as it is stored, before the video has written its last
            // frames (which the encoder takes only with the sound of their time); a video that
            // ended without one ends the sound now.
            if (const std::int64_t end_ns = timeline->end_ns.load(); end_ns != 0)
                return TimePoint(std::chrono::nanoseconds(end_ns));
            if (timeline->ended.load()) return clock.now();
            return std::nullopt;
        });
    timeline_of_sound = &line;
    auto written = [&] {
        return fmt::format("написано {} чанков, {} байт", line.chunks(),
                           static_cast<std::uint64_t>(line.sound_frames()) * frame_bytes);
    };
    // The file's time 0: frame 0's time, once the video has it. Without a video, the first
    // sound's time, or the encoder's connection when nothing came before.
    auto find_origin = [&] {
        if (line.has_origin()) return true;
        if (timeline) {
            const std::int64_t ns = timeline->origin_ns.load();
            if (ns == 0) return false;
            line.set_origin(TimePoint(std::chrono::nanoseconds(ns)));
            return true;
        }
        const auto first = SoundTimeline::run_anchor(held, source.format);
        line.set_origin(first ? std::min(*first, connected_at) : connected_at);
        return true;
    };
    auto take = [&](TimedChunk chunk) {
        if (!line.has_origin()) {
            hold(std::move(chunk));
            return true;
        }
        return line.add(std::move(chunk));
    };
    // Everything already queued, so that a new run is placed with all of its burst.
    auto take_queued = [&] {
        while (auto chunk = chunk_rx.try_receive())
            if (!take(std::move(*chunk))) return false;
        return true;
    };
    // Set once nothing more will come: the server was dropped or every sender is gone.
    std::optional<TimePoint> source_done;
    for (;;) {
        if (find_origin() && !held.empty()) {
            auto waiting = std::exchange(held, {});
            held_bytes = 0;
            bool ok = true;
            for (auto& chunk : waiting)
                if (ok) ok = line.add(std::move(chunk));
            if (!ok || !take_queued() || !line.idle(clock.now())) break;
        }
        if (timeline && (timeline->end_ns.load() != 0 || timeline->ended.load())) {
            // What was sent up to now is owed, as far as the video goes.
            if (!take_queued() || !line.finish()) break;
            log::info(kLogTarget,
                      fmt::format("audio pipe {}: видео закончилось, звук записан до его конца "
                                  "({}, {} кадров звука без места), закрываем пайп",
                                  base, written(), line.dropped_frames()));
            break;
        }
        if (!source_done && stopped.load()) {
            if (!timeline || !line.has_origin()) {
                log::info(kLogTarget,
                          fmt::format("audio pipe {}: обнаружен флаг stopped, выходим из цикла "
                                      "записи ({})",
                                      base, written()));
                break;
            }
            source_done = clock.now();
            log::info(kLogTarget,
                      fmt::format("audio pipe {}: источник закрыт, дописываем звук до конца видео",
                                  base));
        }
        if (source_done) {
            if (!take_queued() || !line.close_at(*source_done)) break;
            if (clock.now() - *source_done > kVideoEndWait) {
                log::warn(kLogTarget,
                          fmt::format("audio pipe {}: видео не закончилось за {} после конца "
                                      "источника, закрываем пайп ({})",
                                      base, log::format_duration(kVideoEndWait), written()));
                break;
            }
            // Nothing to wait on but the video's end flag.
            std::this_thread::sleep_for(kChunkReceiveWait);
            continue;
        }
        auto chunk = chunk_rx.receive_for(kChunkReceiveWait);
        if (chunk) {
            if (!take(std::move(*chunk)) || !take_queued() || !line.idle(clock.now())) break;
        } else if (chunk.error() == platform::mpsc::ReceiveError::Closed) {
            if (!timeline || !line.has_origin()) {
                (void)line.close_at(clock.now());
                log::info(kLogTarget,
                          fmt::format("audio pipe {}: канал-отправитель закрыт, выходим ({})", base,
                                      written()));
                break;
            }
            source_done = clock.now();
            log::info(kLogTarget,
                      fmt::format("audio pipe {}: канал-отправитель закрыт, дописываем звук до "
                                  "конца видео",
                                  base));
        } else if (!line.idle(clock.now())) {
            break;
        }
    }
    log::info(kLogTarget,
              fmt::format("audio pipe {}: поток-писатель завершён, пайп будет закрыт", base));
}

}  // namespace app_lib::audio_capture
