#include "audio_capture/SystemAudioCapture.h"

namespace app_lib::audio_capture {

platform::Result<SystemAudioCapture> start_system_audio_capture(VideoTimelineRef timeline) {
    LoopbackTexts texts{
        kLogTarget,
        "не удалось получить audio client: ",
        "не удалось инициализировать loopback-захват: ",
        "не удалось запустить захват звука системы: ",
        "system audio capture: read failed: ",
        "system audio capture: обнаружен stop_flag через ",
        true,
        "system audio capture: поток захвата завершён, stop_stream вызван",
        "system audio capture thread stopped: ",
    };
    auto activate = []() -> platform::Result<platform::LoopbackClient> {
        if (auto ready = platform::init_audio_thread(); !ready)
            return tl::unexpected(ready.error());
        auto device = platform::default_render_device();
        if (!device) return platform::fail("нет устройства вывода звука: " + device.error().text);
        auto client = (*device)->activate_loopback();
        if (!client)
            return platform::fail("не удалось получить audio client: " + client.error().text);
        return client;
    };
    auto capture = start_loopback_capture("system-audio", std::move(texts), std::move(activate),
                                          std::move(timeline), kSystemAudioStartWait);
    if (!capture) return tl::unexpected(capture.error());
    return SystemAudioCapture(std::move(*capture));
}

}  // namespace app_lib::audio_capture
