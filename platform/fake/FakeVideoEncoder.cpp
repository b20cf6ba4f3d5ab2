#include "platform/VideoEncoder.h"

namespace platform {

// The fake desktop stands in for the Linux desktop.
H264Encoder h264_encoder() {
    return linux_h264_encoder();
}

}  // namespace platform
