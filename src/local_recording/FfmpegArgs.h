// The encoder's command line: timed raw pictures in the encoder's input format on standard input,
// zero to two PCM inputs from audio pipes (mixed when there are two), AAC audio, H.264 video at the
// quality's bit rates, and an MP4 file with its index at the front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local_recording/RecordingTypes.h"
#include "platform/VideoEncoder.h"

namespace app_lib::local_recording {

// One audio input of the encoder: signed 16-bit little-endian PCM read from `path`.
struct AudioInput {
    std::string path;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

[[nodiscard]] std::uint32_t video_kbps(RecordingQuality quality);
[[nodiscard]] std::uint32_t audio_kbps(RecordingQuality quality);

// The argument list (without the program name), each element one argument: video from the
// picture stream (PictureStream.h) on standard input, each picture encoded at its own time. The
// encoder is the platform's unless given. "-y" lets the encoder write over the file the client
// has just created for it (`output_path` names that file); it never names another.
[[nodiscard]] std::vector<std::string> build_ffmpeg_args(
    RecordingQuality quality, const std::string& output_path, const std::optional<AudioInput>& mic,
    const std::optional<AudioInput>& system_audio,
    const platform::H264Encoder& encoder = platform::h264_encoder());

}  // namespace app_lib::local_recording
