// The encoder's video input: the recording's raw pictures, each with the time it stands for on
// the file's time line, in a Matroska stream (one uncompressed video track, one cluster per
// picture). With its own time each picture may stand for several ticks, so a ticker behind an
// encoder that does not keep up writes fewer pictures instead of falling further behind, and the
// picture stays in step with the sound. Any thread; pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "local_recording/EncoderPicture.h"
#include "platform/VideoEncoder.h"

namespace app_lib::local_recording {

// What the stream begins with: its header and the track of pictures of `size` in `format`,
// each shown for `interval` unless the next comes later.
[[nodiscard]] std::vector<std::uint8_t> picture_stream_head(platform::RawVideoFormat format,
                                                            PictureSize size,
                                                            std::chrono::nanoseconds interval);

// What goes right before a picture of `bytes` bytes shown from `at` (rounded to the
// millisecond, the stream's unit).
[[nodiscard]] std::vector<std::uint8_t> picture_block_head(std::chrono::nanoseconds at,
                                                           std::size_t bytes);

}  // namespace app_lib::local_recording
