// The managed state of native screen sharing.
#pragma once

namespace app_lib::native_screen_share {

struct NativeScreenShareState {};

}  // namespace app_lib::native_screen_share
