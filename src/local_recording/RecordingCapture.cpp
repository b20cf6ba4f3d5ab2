#include "local_recording/RecordingCapture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "atrium/Log.h"
#include "atrium/Sidecar.h"
#include "local_recording/PictureStream.h"
#include "platform/Process.h"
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

// Integration tests compare the file with where its time line began and ended on the steady
// clock, which this variable names a file for: one line "{origin_ns} {end_ns}" per recording.
// Test builds only.
void note_time_line_for_testing([[maybe_unused]] const audio_capture::VideoTimeline& timeline) {
#if TAVRIX_TEST_HOOKS
    if (const char* path = std::getenv("TAVRIX_RECORDING_TIME_LINE_FOR_TESTING"))
        if (std::FILE* file = std::fopen(path, "a")) {
            std::fprintf(file, "%lld %lld\n", static_cast<long long>(timeline.origin_ns.load()),
                         static_cast<long long>(timeline.end_ns.load()));
            std::fclose(file);
        }
#endif
}

}  // namespace

void set_finalize_limits_for_testing(FinalizeLimits new_limits) {
    std::lock_guard lock(limits_mutex);
    limits = new_limits;
}

TickFrames::TickFrames(platform::Clock::TimePoint origin, std::chrono::nanoseconds interval,
                       std::size_t picture_bytes, std::size_t memory_limit)
    : origin_(origin),
      interval_(interval),
      picture_bytes_(picture_bytes),
      max_buffers_(
          std::max<std::size_t>(3, memory_limit / std::max<std::size_t>(1, picture_bytes))) {}

std::optional<PictureBytes> TickFrames::buffer() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
        if (!spare_.empty()) {
            PictureBytes spare = std::move(spare_.back());
            spare_.pop_back();
            return spare;
        }
        if (buffers_ == max_buffers_) {
            ++left_out_;
            return std::nullopt;
        }
        ++buffers_;
    }
    return PictureBytes(picture_bytes_);  // allocated outside the lock
}

std::int64_t TickFrames::first_tick_of(platform::Clock::TimePoint captured) const {
    // The first tick n with origin + (n + ½) × interval at or after `captured`.
    const auto after = captured - origin_ - interval_ / 2;
    if (after <= std::chrono::nanoseconds::zero()) return 0;
    return (after + interval_ - std::chrono::nanoseconds(1)) / interval_;
}

void TickFrames::put(PictureBytes picture, platform::Clock::TimePoint captured) {
    std::vector<PictureBytes> dropped;  // freed outside the lock
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            dropped.push_back(std::move(picture));
        } else {
            // Never a tick already taken: so never the picture the ticker is writing.
            const std::int64_t first = std::max(first_tick_of(captured), next_tick_);
            Waiting* last = waiting_.empty() ? nullptr : &waiting_.back();
            if (last && last->first_tick == first) {
                std::swap(last->bytes, picture);  // the older one would show on no tick
                spare_.push_back(std::move(picture));
            } else {
                waiting_.push_back({first, std::move(picture)});
            }
        }
    }
}

void TickFrames::give_back(PictureBytes picture) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(picture));
}

const PictureBytes* TickFrames::take(std::int64_t tick) {
    std::vector<PictureBytes> freed;  // freed outside the lock
    std::lock_guard lock(mutex_);
    next_tick_ = tick + 1;
    while (waiting_.size() > 1 && waiting_[1].first_tick <= tick) {
        spare_.push_back(std::move(waiting_.front().bytes));
        waiting_.pop_front();
    }
    if (waiting_.empty()) return nullptr;
    taken_from_ = waiting_.front().first_tick;
    // Caught up: the spares a backlog needed are let go one a second, but for one to convert
    // into and one for the picture after it.
    constexpr std::int64_t kTakesPerSpareLetGo = 30;
    if (waiting_.size() > 2 || spare_.size() <= 2) {
        caught_up_takes_ = 0;
    } else if (++caught_up_takes_ >= kTakesPerSpareLetGo) {
        caught_up_takes_ = 0;
        freed.push_back(std::move(spare_.back()));
        spare_.pop_back();
        --buffers_;
    }
    return &waiting_.front().bytes;
}

std::int64_t TickFrames::taken_from() const {
    std::lock_guard lock(mutex_);
    return taken_from_;
}

void TickFrames::close() {
    std::deque<Waiting> waiting;
    std::vector<PictureBytes> spare;
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting.swap(waiting_);
    spare.swap(spare_);
}

std::uint64_t TickFrames::left_out() const {
    std::lock_guard lock(mutex_);
    return left_out_;
}

std::int64_t ticks_before_stop(platform::Clock::TimePoint origin, platform::Clock::TimePoint stop,
                               std::chrono::nanoseconds interval) {
    // Tick n is owed when origin + (n + ½) × interval is not after the stop.
    const auto since = stop - origin - interval / 2;
    if (since < std::chrono::nanoseconds::zero()) return 1;
    return since / interval + 1;
}

TickerEnd run_ticker(const WriteFrame& write, const TickerStop& stop, TickFrames& frames,
                     std::chrono::nanoseconds interval, platform::Clock& clock,
                     platform::Clock::TimePoint origin, std::chrono::nanoseconds picture_wait,
                     const TicksPassedOver& passed_over, bool skip_repeats) {
    TickerEnd end;
    std::int64_t passed = 0;
    bool warned_behind = false;
    std::optional<platform::Clock::TimePoint> stop_seen;  // when the ticker saw the stop
    bool back_to_last = false;
    bool last_owed = false;          // the tick being taken is the last one owed at the stop
    std::int64_t written_from = -1;  // taken_from() of the picture written last
    auto pass_over_to = [&](std::int64_t& n, std::int64_t to) {
        passed += to - n;
        n = to;
        if (passed_over) passed_over(passed, n + 1);
    };
    for (std::int64_t n = 0;; ++n) {
        const auto due = origin + n * interval + interval / 2 + picture_wait;
        if (stop.load() == 0) {
            const auto now = clock.now();
            if (now < due) {
                clock.sleep_for(due - now);
            } else if (now - due > kThinAfter && end.written > 0) {
                // Never before the first picture: the file's pictures start at its time 0.
                if (!warned_behind) {
                    warned_behind = true;
                    log::warn(kBackendLogTarget,
                              fmt::format("local recording: ffmpeg не успевает за записью: кадр {} "
                                          "пишется на {} позже своего времени — кадры "
                                          "прореживаются",
                                          n, log::format_duration(now - due)));
                }
                pass_over_to(n, n + (now - due) / interval);
            }
        }
        // Owed up to the stop (tick 0 at least, so that the file has a picture).
        if (const std::int64_t at = stop.load(); at != 0) {
            const std::int64_t owed = ticks_before_stop(
                origin, platform::Clock::TimePoint(std::chrono::nanoseconds(at)), interval);
            const auto now = clock.now();
            if (!stop_seen) stop_seen = now;
            // The file's picture reaches the stop: the last owed tick is written whatever was
            // passed over before it.
            const std::int64_t last = owed - 1;
            if (n > last && end.ticks < owed && !back_to_last) n = last, back_to_last = true;
            if (n > last) break;
            if (n < last && now - *stop_seen > kOwedAtStop) pass_over_to(n, last);
            last_owed = n == last;
        }
        const PictureBytes* picture = frames.take(n);
        if (!picture) continue;
        // The picture written before stands for this tick too: the encoder is spared it.
        if (const auto from = frames.taken_from();
            skip_repeats && from == written_from && !last_owed) {
            continue;
        } else {
            written_from = from;
        }
        if (auto result = write(n, *picture); !result) {
            log::warn(kBackendLogTarget,
                      "local recording: ffmpeg stdin write failed: " + result.error().text);
            break;
        }
        ++end.written;
        end.ticks = n + 1;
    }
    frames.close();
    return end;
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

std::optional<std::string> encoder_failure(const FfmpegTerminated& end) {
    if (end.code == 0) return std::nullopt;
    if (!end.reason.empty()) return end.reason;
    if (end.signal) return fmt::format("ffmpeg остановлен сигналом {}", *end.signal);
    return fmt::format("ffmpeg завершился с кодом {}", optional_number(end.code));
}

std::string file_not_written(const std::string& path, const std::string& why) {
    return fmt::format("запись не сохранена: не удалось записать файл {}: {}", path, why);
}

namespace {

// The last error ffmpeg reported in its stderr tail, in the system's words: the text after the
// last ": " of the last line that speaks of an error ("Error closing file /x.mp4: No space left
// on device"). Empty when there is none.
std::string last_error_reason(const StderrTail& tail) {
    std::string reason;
    std::size_t start = 0;
    const std::string text = tail.joined();
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        const std::size_t colon = line.rfind(": ");
        if (colon != std::string_view::npos && colon + 2 < line.size() &&
            (line.find("rror") != std::string_view::npos ||
             line.find("No space") != std::string_view::npos))
            reason = std::string(line.substr(colon + 2));
        start = end + 1;
    }
    return reason;
}

}  // namespace

void read_ffmpeg_events(platform::ChildEvents& events,
                        const platform::mpsc::Sender<FfmpegTerminated>& terminated_tx,
                        std::uint32_t pid,
                        const std::function<void(const FfmpegTerminated&)>& ended) {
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
            FfmpegTerminated end{event->code, event->signal, last_error_reason(tail)};
            if (ended) ended(end);
            (void)terminated_tx.send(std::move(end));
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

void RecordingCapture::report_failure(const std::string& why) {
    const std::string text = file_not_written(values_.output->path(), why);
    // The event reader may have told it already: said once.
    bool first = true;
    if (values_.failure)
        values_.failure->with_locked([&](auto& failure) {
            first = !failure;
            if (first) failure = text;
        });
    if (first) log::warn(kBackendLogTarget, "local recording: " + text);
}

Result<void> RecordingCapture::handle_frame(const platform::Frame& frame,
                                            platform::FrameControl& control) {
    if (finalized_) return {};
    if (values_.failure &&
        values_.failure->with_locked([](const auto& f) { return f.has_value(); })) {
        // The encoder is gone: nothing takes the pictures, and the screen need not be read.
        control.stop();
        return {};
    }
    // Where the back end knows when it read the screen, that time: a frame read ahead while the
    // one before it was handled (slow under load, or at the encoder's start) shows that moment.
    const auto captured = frame.read_at().value_or(platform::steady_clock().now());
    const PictureSize source{frame.width(), frame.height()};
    if (!latest_frame_) {
        // Chosen once, from what the encoder will have of the machine: with every core already
        // busy, a large screen is recorded smaller rather than thinned to a picture a second.
        const bool busy = platform::all_cores_busy();
        auto size = file_picture_size(encoder_.input, frame.width(), frame.height(),
                                      busy ? kBusyMaxFilePixels : kMaxFilePixels);
        if (size && busy && size->width < frame.width())
            log::warn(kBackendLogTarget,
                      fmt::format("local recording: все ядра заняты — источник {}x{} "
                                  "записывается в {}x{}",
                                  frame.width(), frame.height(), size->width, size->height));
        if (!size) return tl::unexpected(size.error());
        if (*size != picture_size(encoder_.input, frame.width(), frame.height()).value_or(*size))
            log::warn(kBackendLogTarget,
                      fmt::format("local recording: источник {}x{} записывается в {}x{}: кадры "
                                  "большего размера ffmpeg не кодирует в реальном времени",
                                  frame.width(), frame.height(), size->width, size->height));
        last_source_ = source;
        return start_encoder(frame, *size, captured);
    }
    if (frame.width() == 0 || frame.height() == 0) return {};
    if (source != last_source_)
        log::warn(kBackendLogTarget,
                  fmt::format("local recording: кадр {}x{} после кадров {}x{} — вписывается в "
                              "{}x{} файла с сохранением пропорций",
                              frame.width(), frame.height(), last_source_.width,
                              last_source_.height, size_.width, size_.height));
    last_source_ = source;
    auto buffer = latest_frame_->buffer();
    if (!buffer) return {};  // no room, or the ticker has ended
    if (auto converted = fitted_encoder_picture(frame, encoder_.input, size_, *buffer, scaled_);
        !converted) {
        latest_frame_->give_back(std::move(*buffer));
        return tl::unexpected(converted.error());
    }
    latest_frame_->put(std::move(*buffer), captured);
    return {};
}

Result<void> RecordingCapture::start_encoder(const platform::Frame& frame, PictureSize size,
                                             platform::Clock::TimePoint captured) {
    // The file's time 0 is the start's answer to the page, or this frame's capture time when
    // that comes first, whatever the frame's conversion and the encoder's start cost: the sound
    // is placed on that time line from here on. Frame 0 stands for the time before it.
    const auto& timeline = values_.timeline;
    const auto origin = timeline ? platform::Clock::TimePoint(std::chrono::nanoseconds(
                                       timeline->claim_origin(captured.time_since_epoch().count())))
                                 : captured;
    auto unset_origin = [&] {
        // Only a time line this frame began; the start's answer still stands for a file that
        // never came.
        if (timeline && origin == captured) timeline->origin_ns.store(0);
    };
    auto frames =
        std::make_shared<TickFrames>(origin, kFrameInterval, picture_bytes(encoder_.input, size));
    auto first = frames->buffer();
    if (auto converted = fitted_encoder_picture(frame, encoder_.input, size, *first, scaled_);
        !converted)
        return unset_origin(), tl::unexpected(converted.error());
    frames->put(std::move(*first), captured);

    auto args = build_ffmpeg_args(values_.quality, values_.output->child_path(), values_.mic,
                                  values_.system_audio, encoder_);
    auto command = atrium::SidecarCommand::sidecar(values_.app, "ffmpeg");
    if (!command) return unset_origin(), fail("не найден ffmpeg sidecar: " + command.error().text);
    command->args(std::move(args));
    auto child = command->spawn();
    if (!child) return unset_origin(), fail("не удалось запустить ffmpeg: " + child.error().text);
    const std::uint32_t pid = child->pid;

    auto [terminated_tx, terminated_rx] = platform::mpsc::channel<FfmpegTerminated>();
    std::shared_ptr<platform::ChildEvents> events(std::move(child->events));
    auto reader = platform::NativeThread::spawn(
        "rec-events", kEventReaderStack,
        [events, terminated_tx = std::move(terminated_tx), pid, failure = values_.failure,
         path = values_.output->path()] {
            // The page learns of a failed encoder at once, not at the stop.
            read_ffmpeg_events(*events, terminated_tx, pid, [&](const FfmpegTerminated& end) {
                const auto why = encoder_failure(end);
                if (!why) return;
                const std::string text = file_not_written(path, *why);
                log::warn(kBackendLogTarget,
                          fmt::format("local recording: ffmpeg (pid {}): {}", pid, text));
                if (failure)
                    failure->with_locked([&](auto& slot) {
                        if (!slot) slot = text;
                    });
            });
        });
    if (!reader) {
        child->input.reset();
        (void)platform::kill_process(pid);
        // Its events run to their end once it is gone, which reaps it.
        while (events->next()) {
        }
        unset_origin();
        return fail("не удалось запустить ffmpeg: " + reader.error().text);
    }
    (*reader)->detach();
    ffmpeg_pid_ = pid;
    ffmpeg_terminated_rx_.emplace(std::move(terminated_rx));

    values_.video_started->store(true);
    size_ = size;
    latest_frame_ = frames;
    ticker_stop_ = std::make_shared<TickerStop>(0);
    origin_ = origin;
    ticks_covered_ = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<platform::ChildInput> input(std::move(child->input));
    auto [progress_tx, progress_rx] = platform::mpsc::channel<std::monostate>();
    auto ticker = platform::NativeThread::spawn(
        "rec-ticker", kTickerStack,
        [input, stop = ticker_stop_, frames, origin, timeline, loss = values_.loss,
         covered = ticks_covered_, head = picture_stream_head(encoder_.input, size, kFrameInterval),
         progress_tx = std::move(progress_tx)]() mutable {
            auto progress = std::move(progress_tx);  // its end tells finalize the ticker's end
            bool head_written = false;
            const TickerEnd end = run_ticker(
                [&](std::int64_t tick, std::span<const std::uint8_t> bytes) -> Result<void> {
                    if (!head_written) {
                        if (auto result = input->write(head); !result) return result;
                        head_written = true;
                    }
                    auto block = picture_block_head(tick * kFrameInterval, bytes.size());
                    auto result = input->write(block);
                    if (result) result = input->write(bytes);
                    if (result) covered->store(tick + 1);
                    if (stop->load() != 0) (void)progress.send({});
                    return result;
                },
                *stop, *frames, kFrameInterval, platform::steady_clock(), origin, kPictureWait,
                [&](std::int64_t passed_over, std::int64_t ticks) {
                    if (loss)
                        loss->with_locked([&](RecordingLoss& l) {
                            l.picture.thinned_ticks = passed_over;
                            l.picture.ticks = ticks;
                        });
                },
                /*skip_repeats=*/true);
            covered->store(end.ticks);
            if (loss)
                loss->with_locked([&](RecordingLoss& l) {
                    if (l.picture.thinned_ticks > 0) l.picture.ticks = end.ticks;
                });
            // The stop stored where the video ends already, unless a failed write ended it first.
            if (timeline) {
                std::int64_t unset = 0;
                timeline->end_ns.compare_exchange_strong(
                    unset, (origin + end.ticks * kFrameInterval).time_since_epoch().count());
            }
            input.reset();  // closes the encoder's standard input
        });
    if (!ticker) {
        // The input went with the thread's function: the encoder sees the end of its input.
        log::warn(kBackendLogTarget,
                  "local recording: не удалось запустить тикер: " + ticker.error().text);
        frames->close();
        return {};
    }
    ticker_ = std::move(*ticker);
    ticker_progress_rx_.emplace(std::move(progress_rx));
    return {};
}

Result<void> RecordingCapture::handle_closed() {
    log::info(kBackendLogTarget,
              "local recording: захват сообщил о закрытии источника — завершаем запись, если это "
              "ещё не сделано");
    finalize(values_.source_gone);
    return {};
}

void RecordingCapture::report_picture_end(std::chrono::nanoseconds at, const std::string& why) {
    log::warn(kBackendLogTarget,
              fmt::format("local recording: изображение закончилось на {} до остановки: {}",
                          log::format_duration(at), why));
    if (values_.loss)
        values_.loss->with_locked([&](RecordingLoss& l) {
            if (l.picture.ended_at) return;
            l.picture.ended_at = at;
            l.picture.why = why;
        });
}

void RecordingCapture::finalize(const std::string& ended_why) {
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

    // The stop: the ticker writes the ticks owed up to now, then closes the encoder's input.
    // Where the video ends is known now: the sound pipes are told before the owed ticks are
    // written, since the encoder takes those only along with their sound.
    const auto stop = std::exchange(ticker_stop_, nullptr);
    if (stop) {
        stop->store(began.time_since_epoch().count());
        // The page learns at once where the picture of a source that went away ends: the last
        // tick owed, which the ticker writes whatever it passes over.
        if (!ended_why.empty())
            report_picture_end(ticks_before_stop(origin_, began, kFrameInterval) * kFrameInterval,
                               ended_why);
        if (values_.timeline) {
            const auto end =
                origin_ + ticks_before_stop(origin_, began, kFrameInterval) * kFrameInterval;
            std::int64_t unset = 0;
            values_.timeline->end_ns.compare_exchange_strong(unset, end.time_since_epoch().count());
        }
    }
    if (auto ticker = std::move(ticker_)) {
        // A ticker behind an encoder that is slow to take frames may owe more than the limit's
        // worth: it is waited for as long as it keeps writing.
        bool ended = false;
        bool cut = false;
        if (auto progress = std::exchange(ticker_progress_rx_, std::nullopt)) {
            for (;;) {
                auto got = progress->receive_for(bounds.ticker_join);
                if (got) {
                    if (!cut && clock.now() - began > bounds.ticker_owed) {
                        // A stop time before the grid's origin owes tick 0 alone, written long
                        // ago: the ticker ends after the write in progress.
                        stop->store(1);
                        cut = true;
                        log::warn(
                            kBackendLogTarget,
                            fmt::format("local recording: ffmpeg (pid {}) не принял за {} кадры, "
                                        "причитавшиеся к остановке, — остальные не "
                                        "пишутся, видео короче записи",
                                        pid, log::format_duration(bounds.ticker_owed)));
                    }
                    continue;
                }
                ended = got.error() == platform::mpsc::ReceiveError::Closed;
                break;
            }
        }
        auto joined = platform::join_with_time_limit(
            std::move(ticker), ended ? bounds.ticker_join : std::chrono::nanoseconds::zero());
        ended = joined && *joined == platform::TimedJoin::Ended;
        log::info(kBackendLogTarget,
                  fmt::format("local recording: тикер (pid {}) {} за {} — stdin ffmpeg {}", pid,
                              ended ? "завершился" : "НЕ завершился (таймаут 5с)",
                              log::format_duration(clock.now() - began),
                              ended ? "закрыт" : "мог остаться открытым"));
        // A picture that does not reach the stop (the owed ticks cut at the limit, or a ticker
        // still held in a write) is a loss the page is told of.
        if (const auto covered = ticks_covered_->load();
            covered < ticks_before_stop(origin_, began, kFrameInterval))
            report_picture_end(covered * kFrameInterval,
                               cut ? fmt::format("ffmpeg не принял за {} кадры до остановки",
                                                 log::format_duration(bounds.ticker_owed))
                                   : std::string("ffmpeg не успевал за записью"));
    } else {
        log::warn(kBackendLogTarget,
                  fmt::format(
                      "local recording: finalize (pid {}) без тикера — видео не стартовало?", pid));
    }
    if (latest_frame_)
        if (const auto left_out = latest_frame_->left_out(); left_out > 0)
            log::warn(kBackendLogTarget,
                      fmt::format("local recording: {} кадров пропущено — очередь для ffmpeg "
                                  "заняла предел памяти",
                                  left_out));
    latest_frame_.reset();
    if (values_.timeline) {
        // A ticker that never ended said nothing of where the video ends: the stop is nearest.
        std::int64_t unset = 0;
        values_.timeline->end_ns.compare_exchange_strong(unset, began.time_since_epoch().count());
        values_.timeline->ended.store(true);
        note_time_line_for_testing(*values_.timeline);
    }

    if (auto terminated = std::exchange(ffmpeg_terminated_rx_, std::nullopt)) {
        const auto wait_began = clock.now();
        if (auto end = terminated->receive_for(bounds.ffmpeg_exit)) {
            log::info(
                kBackendLogTarget,
                fmt::format("local recording: ffmpeg (pid {}) сам подтвердил Terminated через {} "
                            "после EOF",
                            pid, log::format_duration(clock.now() - wait_began)));
            // An encoder that ended with an error wrote no whole file, whatever is on disk.
            if (auto why = encoder_failure(*end)) report_failure(*why);
        } else {
            report_failure(fmt::format("ffmpeg не закончил файл за {} после конца записи",
                                       log::format_duration(bounds.ffmpeg_exit)));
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
