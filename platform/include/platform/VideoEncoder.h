// The H.264 encoder the platform's ffmpeg offers, the raw picture it is fed, and the options it
// needs to produce a file that plays everywhere in real time.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The picture format of the raw frames the encoder reads on its standard input.
enum class RawVideoFormat {
    Bgra,  // the captured bytes: rows of width × 4 bytes B, G, R, A
    I420,  // planar 4:2:0 (Y, then U, then V), BT.601 limited range, even width and height
};

// ffmpeg's name of the format ("-pix_fmt").
[[nodiscard]] constexpr const char* ffmpeg_pixel_format(RawVideoFormat format) {
    return format == RawVideoFormat::Bgra ? "bgra" : "yuv420p";
}

struct H264Encoder {
    std::string name;                             // the value of "-c:v"
    RawVideoFormat input = RawVideoFormat::Bgra;  // the raw frames it reads
    std::vector<std::string> options;             // ffmpeg arguments placed right after the name
};

// Windows: Media Foundation's hardware-backed encoder, which takes the captured BGRA as it is
// and the defaults.
inline H264Encoder windows_h264_encoder() {
    return {"h264_mf", RawVideoFormat::Bgra, {}};
}
// Linux (Debian's ffmpeg has no h264_mf): x264 at its fastest preset, which keeps 1920x1080 at
// 30 fps in real time on two cores. It is fed 4:2:0, which every player takes, converted by the
// client (cheaper than ffmpeg's own conversion and less than half the bytes through the pipe).
inline H264Encoder linux_h264_encoder() {
    return {"libx264", RawVideoFormat::I420, {"-preset", "ultrafast"}};
}

// The encoder of the platform the client runs on.
[[nodiscard]] H264Encoder h264_encoder();

}  // namespace platform
