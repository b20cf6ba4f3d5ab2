#include "local_recording/FfmpegArgs.h"

#include <array>

namespace app_lib::local_recording {
namespace {

constexpr std::array<std::uint32_t, 3> kVideoKbps{1500, 2500, 4000};
constexpr std::array<std::uint32_t, 3> kAudioKbps{96, 128, 192};

// Raw PCM needs no probing: with the default probe size ffmpeg reads about a second of each
// pipe before it takes its second video frame, and the ticker falls that far behind its grid.
void add_audio_input(std::vector<std::string>& args, const AudioInput& input) {
    args.insert(args.end(),
                {"-probesize", "32", "-f", "s16le", "-ar", std::to_string(input.sample_rate), "-ac",
                 std::to_string(input.channels), "-i", input.path});
}

}  // namespace

std::uint32_t video_kbps(RecordingQuality quality) {
    return kVideoKbps[static_cast<std::size_t>(quality)];
}
std::uint32_t audio_kbps(RecordingQuality quality) {
    return kAudioKbps[static_cast<std::size_t>(quality)];
}

std::vector<std::string> build_ffmpeg_args(RecordingQuality quality, const std::string& output_path,
                                           const std::optional<AudioInput>& mic,
                                           const std::optional<AudioInput>& system_audio,
                                           const platform::H264Encoder& encoder) {
    // The pictures come with their own times (PictureStream.h): nothing to probe, and each is
    // encoded at its time, none repeated to fill a tick that had none.
    std::vector<std::string> args{"-y", "-probesize", "32", "-f", "matroska", "-i", "-"};
    if (mic) add_audio_input(args, *mic);
    if (system_audio) add_audio_input(args, *system_audio);
    const int audio_inputs = (mic ? 1 : 0) + (system_audio ? 1 : 0);
    const std::string audio_rate = std::to_string(audio_kbps(quality)) + "k";
    if (audio_inputs == 0) {
        args.emplace_back("-an");
    } else if (audio_inputs == 1) {
        args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:a", "aac", "-b:a", audio_rate});
    } else {
        args.insert(args.end(),
                    {"-filter_complex",
                     "[1:a][2:a]amix=inputs=2:duration=longest:dropout_transition=0[aout]", "-map",
                     "0:v", "-map", "[aout]", "-c:a", "aac", "-b:a", audio_rate});
    }
    args.insert(args.end(), {"-fps_mode", "vfr", "-c:v", encoder.name});
    args.insert(args.end(), encoder.options.begin(), encoder.options.end());
    // The container is named: the output path need not end in ".mp4" (the platform may name
    // the file the client created by its open handle).
    args.insert(args.end(), {"-b:v", std::to_string(video_kbps(quality)) + "k", "-movflags",
                             "+faststart", "-f", "mp4", output_path});
    return args;
}

}  // namespace app_lib::local_recording
