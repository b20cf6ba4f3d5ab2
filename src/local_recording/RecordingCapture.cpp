#include "local_recording/RecordingCapture.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>

#include "atrium/Log.h"
#include "atrium/Sidecar.h"
#include "platform/Utf8.h"

namespace app_lib::local_recording {
namespace {

using platform::fail;
using platform::Result;
namespace log = atrium::log;

constexpr std::size_t kTickerStack = 256 * 1024;
constexpr std::size_t kEventReaderStack = 256 * 1024;

std::mutex limits_mutex;  // guards limits
FinalizeLimits limits;

FinalizeLimits current_limits() {
    std::lock_guard lock(limits_mutex);
    return limits;
}

std::string optional_number(const std::optional<std::int32_t>& value) {
    return value ? std::to_string(*value) : std::string("нет");
}

}  // namespace

void set_finalize_limits_for_testing(FinalizeLimits new_limits) {
    std::lock_guard lock(limits_mutex);
    limits = new_limits;
}

void TickFrames::begin(platform::Clock::TimePoint start, std::chrono::nanoseconds interval) {
    std::lock_guard lock(mutex_);
    start_ = start;
    interval_ = interval;
}

void TickFrames::put(FrameBytes frame, platform::Clock::TimePoint now) {
    std::lock_guard lock(mutex_);
    if (start_ && now >= *start_) {
        const std::int64_t due = (now - *start_) / interval_;  // ticks due by now
        const std::int64_t from = std::max(assigned_through_ + 1, next_tick_);
        if (from <= due) {
            // The ticks that fell due while the frame before this one was the newest, and that
            // the ticker has not taken yet, keep that frame.
            const bool same = !runs_.empty() && runs_.back().frame == newest_;
            if (!same && runs_.size() < kHeldFrames) runs_.push_back({from, newest_});
            assigned_through_ = due;
        }
    }
    newest_.swap(frame);
}

FrameBytes TickFrames::take(std::int64_t tick) {
    std::lock_guard lock(mutex_);
    next_tick_ = tick + 1;
    if (tick > assigned_through_) {
        runs_.clear();
        return newest_;
    }
    while (runs_.size() > 1 && runs_[1].first <= tick) runs_.pop_front();
    return runs_.empty() ? newest_ : runs_.front().frame;
}

void run_ticker(const WriteFrame& write, const std::atomic<bool>& stop, TickFrames& frames,
                std::chrono::nanoseconds interval, platform::Clock& clock,
                platform::Clock::TimePoint start) {
    frames.begin(start, interval);
    for (std::int64_t n = 1;; ++n) {
        if (stop.load()) return;
        const auto deadline = start + n * interval;
        if (const auto now = clock.now(); now < deadline) clock.sleep_for(deadline - now);
        if (stop.load()) return;
        FrameBytes frame = frames.take(n);
        if (!frame) continue;
        if (auto written = write(*frame); !written) {
            log::warn(kBackendLogTarget,
                      "local recording: ffmpeg stdin write failed: " + written.error().text);
            return;
        }
    }
}

void StderrTail::push(std::string line) {
    if (lines_.size() == kStderrTailLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::string StderrTail::joined() const {
    std::string out;
    for (const auto& line : lines_) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

void read_ffmpeg_events(platform::ChildEvents& events,
                        const platform::mpsc::Sender<FfmpegTerminated>& terminated_tx,
                        std::uint32_t pid) {
    std::uint64_t stdout_lines = 0;
    std::uint64_t stderr_lines = 0;
    StderrTail tail;
    while (auto event = events.next()) {
        using Kind = platform::ChildEvent::Kind;
        if (event->kind == Kind::Stdout) {
            ++stdout_lines;
        } else if (event->kind == Kind::Stderr) {
            ++stderr_lines;
            tail.push(platform::utf8_lossy(event->text));
        } else if (event->kind == Kind::Error) {
            log::warn(kBackendLogTarget,
                      fmt::format("local recording: ffmpeg (pid {}) ошибка потока событий: {}", pid,
                                  event->text));
        } else {
            log::info(
                kBackendLogTarget,
                fmt::format("local recording: ffmpeg (pid {}) завершился: code={}, signal={}, "
                            "строк stdout={}, строк stderr={}",
                            pid, optional_number(event->code), optional_number(event->signal),
                            stdout_lines, stderr_lines));
            if (tail.size() > 0)
                log::info(
                    kBackendLogTarget,
                    fmt::format("local recording: ffmpeg (pid {}) последние строки stderr перед "
                                "завершением:\n{}",
                                pid, tail.joined()));
            (void)terminated_tx.send(FfmpegTerminated{});
            break;
        }
    }
    log::info(kBackendLogTarget,
              fmt::format("local recording: поток чтения событий ffmpeg (pid {}) завершён", pid));
}

Result<std::unique_ptr<RecordingCapture>> RecordingCapture::create(RecordingValues values) {
    return std::unique_ptr<RecordingCapture>(new RecordingCapture(std::move(values)));
}

RecordingCapture::RecordingCapture(RecordingValues values) : values_(std::move(values)) {}

RecordingCapture::~RecordingCapture() {
    log::info(kBackendLogTarget,
              "local recording: RecordingCapture уничтожается — вызываем finalize()");
    finalize();
}

Result<void> RecordingCapture::handle_frame(const platform::Frame& frame, platform::FrameControl&) {
    if (finalized_) return {};
    auto size = picture_size(encoder_.input, frame.width(), frame.height());
    if (latest_frame_ && (!size || *size != size_)) {
        if (!warned_resize_)
            log::warn(kBackendLogTarget,
                      fmt::format("local recording: кадр {}x{} другого размера, чем первый — такие "
                                  "кадры пропускаются",
                                  frame.width(), frame.height()));
        warned_resize_ = true;
        return {};
    }
    if (!size) return tl::unexpected(size.error());
    auto picture = encoder_picture(frame, encoder_.input);
    if (!picture) return tl::unexpected(picture.error());
    if (!latest_frame_) return start_encoder(*size, std::move(*picture));
    latest_frame_->put(std::move(*picture), platform::steady_clock().now());
    return {};
}

Result<void> RecordingCapture::start_encoder(PictureSize size, FrameBytes first) {
    auto args = build_ffmpeg_args(size.width, size.height, kRecordingFps, values_.quality,
                                  values_.output->child_path(), values_.mic, values_.system_audio,
                                  encoder_);
    auto command = atrium::SidecarCommand::sidecar(values_.app, "ffmpeg");
    if (!command) return fail("не найден ffmpeg sidecar: " + command.error().text);
    command->args(std::move(args));
    auto child = command->spawn();
    if (!child) return fail("не удалось запустить ffmpeg: " + child.error().text);
    const std::uint32_t pid = child->pid;

    auto [terminated_tx, terminated_rx] = platform::mpsc::channel<FfmpegTerminated>();
    std::shared_ptr<platform::ChildEvents> events(std::move(child->events));
    auto reader = platform::NativeThread::spawn(
        "rec-events", kEventReaderStack, [events, terminated_tx = std::move(terminated_tx), pid] {
            read_ffmpeg_events(*events, terminated_tx, pid);
        });
    if (!reader) {
        child->input.reset();
        (void)platform::kill_process(pid);
        // Its events run to their end once it is gone, which reaps it.
        while (events->next()) {
        }
        return fail("не удалось запустить ffmpeg: " + reader.error().text);
    }
    (*reader)->detach();
    ffmpeg_pid_ = pid;
    ffmpeg_terminated_rx_.emplace(std::move(terminated_rx));

    values_.video_started->store(true);
    size_ = size;
    latest_frame_ = std::make_shared<TickFrames>(std::move(first));
    ticker_stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::ChildInput> input(std::move(child->input));
    // Frame 0 is written one interval after the ticker's start and shows the screen of then;
    // the sound shares that time line.
    const auto start = platform::steady_clock().now();
    if (values_.timeline) values_.timeline->origin_ns.store(sound_origin_ns(start));
    auto ticker = platform::NativeThread::spawn(
        "rec-ticker", kTickerStack,
        [input, stop = ticker_stop_, frames = latest_frame_, start]() mutable {
            run_ticker([&](std::span<const std::uint8_t> bytes) { return input->write(bytes); },
                       *stop, *frames, kFrameInterval, platform::steady_clock(), start);
            input.reset();  // closes the encoder's standard input
        });
    if (!ticker) {
        // The input went with the thread's function: the encoder sees the end of its input.
        log::warn(kBackendLogTarget,
                  "local recording: не удалось запустить тикер: " + ticker.error().text);
        return {};
    }
    ticker_ = std::move(*ticker);
    return {};
}

Result<void> RecordingCapture::handle_closed() {
    log::info(kBackendLogTarget,
              "local recording: захват сообщил о закрытии источника — завершаем запись, если это "
              "ещё не сделано");
    finalize();
    return {};
}

void RecordingCapture::finalize() {
    if (finalized_) {
        log::info(kBackendLogTarget,
                  "local recording: finalize() уже выполнялся, пропускаем повтор");
        return;
    }
    finalized_ = true;
    const auto bounds = current_limits();
    auto& clock = platform::steady_clock();
    const auto began = clock.now();
    const std::uint32_t pid = ffmpeg_pid_.value_or(0);
    log::info(kBackendLogTarget, fmt::format("local recording: finalize начат (pid {}, output={})",
                                             pid, values_.output->path()));

    if (auto stop = std::exchange(ticker_stop_, nullptr)) stop->store(true);
    if (auto ticker = std::move(ticker_)) {
        auto joined = platform::join_with_time_limit(std::move(ticker), bounds.ticker_join);
        const bool ended = joined && *joined == platform::TimedJoin::Ended;
        log::info(kBackendLogTarget,
                  fmt::format("local recording: тикер (pid {}) {} за {} — stdin ffmpeg {}", pid,
                              ended ? "завершился" : "НЕ завершился (таймаут 5с)",
                              log::format_duration(clock.now() - began),
                              ended ? "закрыт" : "мог остаться открытым"));
    } else {
        log::warn(kBackendLogTarget,
                  fmt::format(
                      "local recording: finalize (pid {}) без тикера — видео не стартовало?", pid));
    }
    latest_frame_.reset();
    if (values_.timeline) values_.timeline->ended.store(true);

    if (auto terminated = std::exchange(ffmpeg_terminated_rx_, std::nullopt)) {
        const auto wait_began = clock.now();
        if (terminated->receive_for(bounds.ffmpeg_exit)) {
            log::info(
                kBackendLogTarget,
                fmt::format("local recording: ffmpeg (pid {}) сам подтвердил Terminated через {} "
                            "после EOF",
                            pid, log::format_duration(clock.now() - wait_began)));
        } else {
            log::warn(
                kBackendLogTarget,
                fmt::format("local recording: ffmpeg (pid {}) не завершился за 15с после EOF — "
                            "убиваем процесс принудительно",
                            pid));
            if (auto running = std::exchange(ffmpeg_pid_, std::nullopt))
                kill_process_by_pid(*running);
        }
    } else {
        log::warn(kBackendLogTarget,
                  fmt::format(
                      "local recording: finalize (pid {}) без ffmpeg_terminated_rx — ffmpeg не был "
                      "запущен?",
                      pid));
        values_.output->remove_if_empty();  // the encoder never had it
    }

    std::error_code error;
    const auto size = std::filesystem::file_size(values_.output->path(), error);
    const auto elapsed = log::format_duration(clock.now() - began);
    if (!error)
        log::info(
            kBackendLogTarget,
            fmt::format(
                "local recording: finalize (pid {}) завершён за {}, итоговый размер файла {} байт",
                pid, elapsed, size));
    else
        log::warn(
            kBackendLogTarget,
            fmt::format("local recording: finalize (pid {}) завершён за {}, не удалось прочитать "
                        "метаданные файла: {}",
                        pid, elapsed, error.message()));
}

void kill_process_by_pid(std::uint32_t pid) {
    const auto outcome = platform::kill_process(pid);
    if (outcome == platform::KillOutcome::NoProcess) {
        log::warn(
            kBackendLogTarget,
            fmt::format("local recording: kill_process_by_pid({}) не удалось открыть процесс (уже "
                        "завершился сам?)",
                        pid));
        return;
    }
    log::warn(
        kBackendLogTarget,
        fmt::format("local recording: kill_process_by_pid({}) TerminateProcess вызван, успешно={}",
                    pid, outcome == platform::KillOutcome::Killed));
}

}  // namespace app_lib::local_recording
