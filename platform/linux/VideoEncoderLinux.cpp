#include "platform/VideoEncoder.h"

namespace platform {

H264Encoder h264_encoder() {
    return linux_h264_encoder();
}

}  // namespace platform
