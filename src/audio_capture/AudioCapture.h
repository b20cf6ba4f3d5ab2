// Placeholder until loopback audio capture lands: the recording's system or per-process
// loopback source, as the recording state holds it.
#pragma once

namespace app_lib::audio_capture {

class AudioCapture {};

}  // namespace app_lib::audio_capture
