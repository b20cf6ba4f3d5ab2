#include "local_recording/LocalRecording.h"

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <system_error>

#include "atrium/Log.h"
#include "atrium/Sidecar.h"
#include "local_recording/CaptureSession.h"
#include "local_recording/PageFolder.h"
#include "local_recording/RecordingCapture.h"
#include "platform/DesktopOpen.h"
#include "platform/KnownFolders.h"
#include "platform/PrivateFiles.h"

namespace app_lib::local_recording {
namespace {

using platform::fail;
namespace fs = std::filesystem;
namespace log = atrium::log;

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Whether the UTF-8 text holds only white space (an invalid byte counts as a character).
bool is_blank(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        const std::size_t len = b0 < 0x80    ? 1
                                : b0 >= 0xF0 ? 4
                                : b0 >= 0xE0 ? 3
                                : b0 >= 0xC0 ? 2
                                             : 1;
        if (i + len > text.size()) return false;
        char32_t c = len == 1 ? b0 : static_cast<char32_t>(b0 & (0x7F >> len));
        for (std::size_t k = 1; k < len; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_white_space(c)) return false;
        i += len;
    }
    return true;
}

std::string status_debug(const LocalRecordingStatus& status) {
    using State = LocalRecordingStatus::State;
    if (status.state == State::Idle) return "Idle";
    if (status.state == State::Starting) return "Starting";
    return fmt::format("{}({:?})", status.state == State::Recording ? "Recording" : "Finalizing",
                       status.output_path);
}

template <typename Slot>
void empty(Slot& slot) {
    slot.with_locked([](auto& value) { value = {}; });
}

}  // namespace

LocalRecordingState::~LocalRecordingState() {
    // A start on its way uses the parts until it has answered (its steps are bounded).
    if (const auto start = start_done.with_locked([](const auto& slot) { return slot; });
        start.valid())
        start.wait();
    // The finisher sets the status: it ends (bounded by the finish's limits) before the parts go.
    if (auto running =
            finisher.with_locked([](auto& slot) { return std::exchange(slot, nullptr); }))
        running->join();
    status.with_locked([](auto& s) { s = {}; });
    empty(capture);
    empty(mic_pipe);
    empty(mic_sender);
    empty(audio_capture);
    empty(video_started);
    empty(failure);
    empty(loss);
}

Result<std::string> recordings_dir(const std::optional<std::string>& folder_text) {
    if (folder_text && !is_blank(*folder_text)) {
        // Only a folder named from the root: a relative one would depend on where the client
        // was started, and a text such as "tcp://host:port" is no folder at all.
        if (folder_text->find('\0') != std::string::npos)
            return fail("папка записей содержит нулевой символ");
        // Read as text, not split into names: the text may be as long as a page call's body.
        if (!folder_text->starts_with('/'))
            return fail("папка записей должна быть абсолютным путём: " +
                        folder_as_shown(*folder_text));
        return *folder_text;
    }
    auto documents = platform::known_folder(platform::KnownFolder::Documents);
    if (!documents) return fail("не удалось найти папку Документы");
    return (fs::path(*documents) / "Tavrix" / "Recordings").string();
}

std::string recording_file_name(std::chrono::system_clock::time_point now, int copy) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    if (copy <= 1) return fmt::format("tavrix-recording-{}.mp4", seconds < 0 ? 0 : seconds);
    return fmt::format("tavrix-recording-{}-{}.mp4", seconds < 0 ? 0 : seconds, copy);
}

Result<std::shared_ptr<platform::NewFile>> create_recording_file(
    const platform::Folder& folder, std::chrono::system_clock::time_point now) {
    for (int copy = 1; copy <= kRecordingNameAttempts; ++copy) {
        auto created = folder.create_new_file(recording_file_name(now, copy));
        if (!created) return fail("не удалось создать файл записи: " + created.error().text);
        if (*created) return std::make_shared<platform::NewFile>(std::move(**created));
    }
    return fail(fmt::format("не удалось создать файл записи: в {} заняты все имена {}",
                            folder.path(), recording_file_name(now, 1)));
}

namespace {

// The start's steps, on a thread of the blocking pool, with the status claimed (Starting): the
// folder, the file, the sound inputs and the capture, each put in its slot. On success
// `output_path` is the file's path.
Result<void> start_steps(const atrium::AppHandle& app, RecordingQuality quality,
                         std::optional<std::string> recording_dir,
                         std::optional<CaptureTargetSelection> target, bool record_mic,
                         bool record_system_audio, LocalRecordingState& state,
                         std::string& output_path) {
    auto folder = recordings_dir(recording_dir);
    if (!folder) return tl::unexpected(folder.error());
    auto place = create_page_folder(*folder);
    if (!place) return tl::unexpected(place.error());
    // A client without its encoder answers at once and starts nothing; the first frame
    // looks the sidecar up again when it starts the encoder.
    if (auto sidecar = atrium::SidecarCommand::sidecar(app, "ffmpeg"); !sidecar)
        return fail("не найден ffmpeg sidecar: " + sidecar.error().text);
    auto file = create_recording_file(*place, std::chrono::system_clock::now());
    if (!file) return tl::unexpected(file.error());
    output_path = (*file)->path();
    // A start that fails from here on leaves no empty file behind.
    auto abandon = [&](const platform::Error& error) -> Result<void> {
        (*file)->remove_if_empty();
        return tl::unexpected(error);
    };

    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto timeline = std::make_shared<audio_capture::VideoTimeline>();
    state.video_started.with_locked([&](auto& slot) { slot = gate; });

    std::optional<AudioInput> mic;
    if (record_mic) {
        auto pipe = audio_capture::create_audio_pipe("mic", audio_capture::kMicSource, timeline);
        if (!pipe) return abandon(pipe.error());
        mic = AudioInput{pipe->path(), audio_capture::kMicFormat.sample_rate,
                         audio_capture::kMicFormat.channels};
        state.mic_sender.with_locked([&](auto& slot) { slot = pipe->chunk_tx(); });
        state.mic_pipe.with_locked([&](auto& slot) { slot = std::move(*pipe); });
    }

    std::optional<AudioInput> system_audio;
    audio_capture::LostSoundRef lost_sound;
    if (record_system_audio) {
        Result<audio_capture::AudioCapture> capture = fail("");
        const auto* window = target ? std::get_if<WindowSelection>(&*target) : nullptr;
        if (window) {
            auto started =
                process_audio_capture::start_process_audio_capture(window->pid, timeline);
            if (started)
                capture = audio_capture::AudioCapture(std::move(*started));
            else
                capture = tl::unexpected(started.error());
        } else {
            auto started = audio_capture::start_system_audio_capture(timeline);
            if (started)
                capture = audio_capture::AudioCapture(std::move(*started));
            else
                capture = tl::unexpected(started.error());
        }
        if (!capture) {
            empty(state.mic_pipe);
            empty(state.mic_sender);
            empty(state.video_started);
            return abandon(capture.error());
        }
        lost_sound = audio_capture::lost_sound(*capture);
        system_audio = AudioInput{audio_capture::pipe_path(*capture),
                                  audio_capture::kLoopbackFormat.sample_rate,
                                  audio_capture::kLoopbackFormat.channels};
        state.audio_capture.with_locked([&](auto& slot) { slot = std::move(*capture); });
    }

    auto failure = std::make_shared<RecordingFailure>();
    auto loss = std::make_shared<RecordingLosses>(RecordingLoss{.sound = std::move(lost_sound)});
    const bool window = target && std::holds_alternative<WindowSelection>(*target);
    auto handle = start_recording_capture(
        target, platform::handler_kind<RecordingCapture>(RecordingValues{
                    app, *file, mic, system_audio, gate, quality, timeline, failure, loss,
                    window ? "записываемое окно закрыто" : "записываемый монитор отключён"}));
    if (!handle) {
        empty(state.mic_pipe);
        empty(state.mic_sender);
        empty(state.audio_capture);
        empty(state.video_started);
        return abandon(handle.error());
    }
    state.capture.with_locked([&](auto& slot) { slot = std::move(*handle); });
    state.failure.with_locked([&](auto& slot) { slot = failure; });
    state.loss.with_locked([&](auto& slot) { slot = loss; });
    // The file starts where the page learns that the recording has started, unless the
    // first frame was captured before this.
    timeline->claim_origin(platform::steady_clock().now().time_since_epoch().count());
    return {};
}

}  // namespace

void start_local_recording(const atrium::AppHandle& app, RecordingQuality quality,
                           std::optional<std::string> recording_dir,
                           std::optional<CaptureTargetSelection> target, bool record_mic,
                           bool record_system_audio, LocalRecordingState& state,
                           StartAnswer answer) {
    using State = LocalRecordingStatus::State;
    // Claimed on the caller's thread, so that a second start, a stop or a status meanwhile is
    // decided at once and never waits for this start's steps.
    auto claimed = state.status.with_locked([](LocalRecordingStatus& status) -> Result<void> {
        if (status.state == State::Finalizing)
            return fail(
                "предыдущая запись ещё сохраняется — новую можно начать, когда файл будет "
                "готов");
        if (status.state != State::Idle) return fail("запись уже идёт");
        status.state = State::Starting;
        return {};
    });
    if (!claimed) {
        answer(std::move(claimed));
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    state.start_done.with_locked([&](auto& slot) { slot = done->get_future().share(); });
    // The loopback's wait blocks: the steps run where blocking work goes, so that the main loop
    // keeps painting the page and serving its other calls meanwhile.
    (void)app.runtime().spawn_blocking([app, quality, recording_dir = std::move(recording_dir),
                                        target = std::move(target), record_mic, record_system_audio,
                                        &state, answer = std::move(answer), done]() mutable {
        std::string output_path;
        auto started = start_steps(app, quality, std::move(recording_dir), std::move(target),
                                   record_mic, record_system_audio, state, output_path);
        auto stop_after = state.status.with_locked([&](LocalRecordingStatus& status) {
            status = started ? LocalRecordingStatus{State::Recording, output_path, {}}
                             : LocalRecordingStatus{};
            return state.stop_after_start.with_locked(
                [](auto& slot) { return std::exchange(slot, nullptr); });
        });
        answer(std::move(started));
        // A stop that came during the start ends what it began, as if it had come right after.
        if (stop_after) stop_local_recording(state, std::move(stop_after));
        done->set_value();
    });
}

namespace {

constexpr std::size_t kFinisherStack = 512 * 1024;

// The stop's slow half, on the finisher thread: the capture stopped and the file finished, its
// size logged, the status set to Idle, then the answer.
void finish_recording(LocalRecordingState& state, platform::CaptureHandle handle,
                      std::shared_ptr<RecordingFailure> failure,
                      std::shared_ptr<RecordingLosses> loss, Gate gate, std::string output,
                      platform::Clock::TimePoint began, const StopAnswer& answer) {
    auto& clock = platform::steady_clock();
    Result<void> stopped = stop_recording_capture(std::move(handle));
    log::info(kLogTarget,
              fmt::format("local recording: stop() завершён целиком за {}, результат={}",
                          log::format_duration(clock.now() - began),
                          stopped ? std::string("Ok(())")
                                  : fmt::format("Err({:?})", stopped.error().text)));
    std::error_code error;
    if (!output.empty()) {
        const auto size = fs::file_size(output, error);
        if (!error)
            log::info(kLogTarget,
                      fmt::format(
                          "local recording: stop() — размер файла сразу после завершения: {} байт",
                          size));
    }
    // The encoder starts with the first frame: a source that gave none leaves no file, and the
    // page must not be told that a recording was made.
    if (stopped && gate && !gate->load())
        stopped = fail("запись не сохранена: источник не дал ни одного кадра");
    if (stopped && failure)
        if (auto text = failure->with_locked([](const auto& f) { return f; }))
            stopped = fail(*text);
    // A file that lacks part of the recording is kept, but the page is told what it lacks.
    if (stopped && loss)
        if (auto lost = loss->with_locked([](const RecordingLoss& l) { return loss_text(l); });
            !lost.empty())
            stopped = fail(fmt::format("запись сохранена не целиком ({}): {}", output, lost));
    state.status.with_locked([](LocalRecordingStatus& status) { status = {}; });
    answer(std::move(stopped));
}

}  // namespace

void stop_local_recording(LocalRecordingState& state, StopAnswer answer) {
    using State = LocalRecordingStatus::State;
    auto& clock = platform::steady_clock();
    const auto began = clock.now();
    auto elapsed = [&] { return log::format_duration(clock.now() - began); };

    // A start still on its way: this stop follows it once it has answered (a second such stop
    // answers at once, the first one stops the recording).
    const auto behind_start = state.status.with_locked([&](const LocalRecordingStatus& status) {
        if (status.state != State::Starting) return std::optional<bool>();
        return std::optional<bool>(state.stop_after_start.with_locked([&](StopAnswer& slot) {
            if (slot) return false;
            slot = std::move(answer);
            return true;
        }));
    });
    if (behind_start) {
        if (!*behind_start) answer({});
        return;
    }

    auto handle =
        state.capture.with_locked([](auto& slot) { return std::exchange(slot, std::nullopt); });
    bool finishing = false;  // another stop's finisher owns the status
    const std::string output = state.status.with_locked([&](LocalRecordingStatus& status) {
        if (status.state == State::Recording) {
            status.state = State::Finalizing;
            return status.output_path;
        }
        finishing = status.state == State::Finalizing;
        log::warn(kLogTarget,
                  fmt::format("local recording: stop() вызван не из статуса Recording (status={})",
                              status_debug(status)));
        return std::string();
    });
    log::info(kLogTarget, "local recording: stop() начат, output=" + output);
    const bool mic = state.mic_pipe.with_locked([](const auto& slot) { return slot.has_value(); });
    const bool system_audio =
        state.audio_capture.with_locked([](const auto& slot) { return slot.has_value(); });
    log::info(kLogTarget,
              fmt::format("local recording: stop() закрывает аудио-пайпы (mic={}, system_audio={})",
                          mic, system_audio));
    empty(state.mic_pipe);
    empty(state.mic_sender);
    empty(state.audio_capture);
    auto gate = state.video_started.with_locked([](auto& v) { return std::exchange(v, nullptr); });
    auto failure = state.failure.with_locked([](auto& v) { return std::exchange(v, nullptr); });
    auto loss = state.loss.with_locked([](auto& v) { return std::exchange(v, nullptr); });
    log::info(kLogTarget,
              fmt::format("local recording: stop() аудио-пайпы закрыты за {}, переходим к "
                          "остановке видео-захвата",
                          elapsed()));

    if (!handle) {
        if (!finishing) state.status.with_locked([](LocalRecordingStatus& status) { status = {}; });
        answer({});
        return;
    }
    // The capture thread's join and the file's finish may take seconds (an encoder behind its
    // input): they run on a thread of their own, and the main loop goes on.
    auto work = [&state, handle = std::make_shared<platform::CaptureHandle>(std::move(*handle)),
                 failure, loss, gate, output, began, answer]() mutable {
        finish_recording(state, std::move(*handle), std::move(failure), std::move(loss),
                         std::move(gate), output, began, answer);
    };
    auto thread = platform::NativeThread::spawn("rec-finish", kFinisherStack, work);
    if (!thread) {
        log::warn(kLogTarget, "local recording: поток завершения записи не запустился (" +
                                  thread.error().text + ") — файл завершается здесь");
        work();
        return;
    }
    // An earlier finisher has set Idle already (this stop found Recording): only its answer is
    // left, and it owns all it touches from there on.
    if (auto earlier = state.finisher.with_locked(
            [&](auto& slot) { return std::exchange(slot, std::move(*thread)); }))
        earlier->detach();
}

void stop_local_recording_at_exit(LocalRecordingState& state) {
    // A start on its way is let finish first, so that what it began is stopped below.
    const auto start = state.start_done.with_locked([](const auto& slot) { return slot; });
    if (start.valid() && start.wait_for(kStartWaitAtExit) != std::future_status::ready)
        log::warn(kLogTarget,
                  fmt::format("local recording: начатый старт не завершился за {} — клиент "
                              "завершается без него",
                              log::format_duration(kStartWaitAtExit)));
    const bool recording = state.status.with_locked([](const LocalRecordingStatus& status) {
        return status.state == LocalRecordingStatus::State::Recording;
    });
    if (recording) {
        log::info(kLogTarget, "local recording: клиент завершается — останавливаем запись");
        stop_local_recording(state, [](Result<void> stopped) {
            if (!stopped)
                log::warn(kLogTarget,
                          "local recording: остановка при выходе: " + stopped.error().text);
        });
    }
    auto finisher =
        state.finisher.with_locked([](auto& slot) { return std::exchange(slot, nullptr); });
    if (!finisher) return;
    auto joined = platform::join_with_time_limit(std::move(finisher), kFinishWaitAtExit);
    if (!joined || *joined != platform::TimedJoin::Ended)
        log::warn(kLogTarget, fmt::format("local recording: файл записи не завершён за {} — "
                                          "клиент завершается без него",
                                          log::format_duration(kFinishWaitAtExit)));
}

LocalRecordingStatus local_recording_status(LocalRecordingState& state) {
    auto status = state.status.with_locked([](const LocalRecordingStatus& s) { return s; });
    if (status.state != LocalRecordingStatus::State::Recording) return status;
    if (auto failure = state.failure.with_locked([](const auto& slot) { return slot; }))
        status.error = failure->with_locked([](const auto& f) { return f.value_or(""); });
    if (auto loss = state.loss.with_locked([](const auto& slot) { return slot; }))
        loss->with_locked([&](const RecordingLoss& l) {
            status.lost = loss_text(l);
            status.thinned = thinned_text(l);
        });
    return status;
}

Result<void> open_local_recording_dir(const atrium::AppHandle&,
                                      std::optional<std::string> recording_dir) {
    auto folder = recordings_dir(recording_dir);
    if (!folder) return tl::unexpected(folder.error());
    if (auto place = create_page_folder(*folder); !place) return tl::unexpected(place.error());
    std::error_code error;
    auto absolute = fs::absolute(*folder, error);
    auto opened = platform::open_with_default_handler(error ? *folder : absolute.string());
    if (!opened) return fail("не удалось открыть папку: " + opened.error().text);
    return {};
}

void push_mic_audio_chunk(std::vector<std::uint8_t> chunk, std::optional<double> page_time_ms,
                          LocalRecordingState& state) {
    // Sound sent before the video's first frame is kept too: the pipe's writer holds it until
    // the encoder reads and places it on the file's time line by the time it was sent.
    std::optional<std::chrono::nanoseconds> page_time;
    if (page_time_ms)
        page_time = std::chrono::round<std::chrono::nanoseconds>(
            std::chrono::duration<double, std::milli>(*page_time_ms));
    state.mic_sender.with_locked([&](const auto& sender) {
        if (sender) (void)sender->send(std::move(chunk), false, page_time);
    });
}

}  // namespace app_lib::local_recording
