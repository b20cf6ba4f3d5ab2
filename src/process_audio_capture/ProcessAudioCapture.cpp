/*
 * Starts a loopback capture of one process's sound. It checks that the process still exists,
 * builds the log and error texts for the shared loopback capture with the pid in them, and passes
 * start_loopback_capture an activation step that prepares audio on its thread and opens the
 * process loopback client. The shared start waits up to kProcessAudioStartWait for a failure
 * before answering, and its capture is wrapped as a ProcessAudioCapture.
 */
#include "process_audio_capture/ProcessAudioCapture.h"

#include <fmt/format.h>

namespace app_lib::process_audio_capture {

platform::Result<ProcessAudioCapture> start_process_audio_capture(
    std::uint32_t pid, audio_capture::VideoTimelineRef timeline) {
    // Checked before anything starts, so a process that is already gone fails at once with text
    // asking for a new source.
    if (!platform::check_loopback_process(pid))
        return platform::fail("выбранное окно уже недоступно — выберите источник записи заново");
    audio_capture::LoopbackTexts texts{
        kLogTarget,
        fmt::format("не удалось активировать process-loopback для pid {}: ", pid),
        "не удалось инициализировать process-loopback захват: ",
        "не удалось запустить захват звука процесса: ",
        fmt::format("process audio capture (pid {}): read failed: ", pid),
        fmt::format("process audio capture (pid {}): обнаружен stop_flag, выходим ", pid),
        false,
        fmt::format("process audio capture (pid {}): поток захвата завершён, stop_stream вызван",
                    pid),
        "process audio capture thread stopped: ",
    };
    // The prefix is copied by value because texts is moved into start_loopback_capture later in
    // this function, after which a reference to texts.activate would dangle.
    auto activate = [pid, prefix = texts.activate]() -> platform::Result<platform::LoopbackClient> {
        if (auto ready = platform::init_audio_thread(); !ready)
            return tl::unexpected(ready.error());
        auto client = platform::activate_process_loopback(pid);
        // Activation errors get the prefix naming the pid ahead of the back end's text.
        if (!client) return platform::fail(prefix + client.error().text);
        return client;
    };
    auto capture = audio_capture::start_loopback_capture("process-audio", std::move(texts),
                                                         std::move(activate), std::move(timeline),
                                                         kProcessAudioStartWait);
    if (!capture) return tl::unexpected(capture.error());
    return ProcessAudioCapture(std::move(*capture));
}

}  // namespace app_lib::process_audio_capture
