// The H.264 encoder the platform's ffmpeg offers, with the options it needs to produce a file
// that plays everywhere in real time.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct H264Encoder {
    std::string name;                  // the value of "-c:v"
    std::vector<std::string> options;  // ffmpeg arguments placed right after the name
};

// Windows: Media Foundation's hardware-backed encoder, which takes the defaults.
inline H264Encoder windows_h264_encoder() {
    return {"h264_mf", {}};
}
// Linux (Debian's ffmpeg has no h264_mf): x264 at its fastest preset, which keeps 1920x1080 at
// 30 fps in real time on two cores; 4:2:0 so every player takes it, and even dimensions,
// which 4:2:0 needs (a window of odd width or height loses its last column or row).
inline H264Encoder linux_h264_encoder() {
    return {
        "libx264",
        {"-preset", "ultrafast", "-pix_fmt", "yuv420p", "-vf", "crop=trunc(iw/2)*2:trunc(ih/2)*2"}};
}

// The encoder of the platform the client runs on.
[[nodiscard]] H264Encoder h264_encoder();

}  // namespace platform
