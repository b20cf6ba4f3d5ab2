// The managed state of native screen sharing: two parts, each behind its own lock, in this
// declared order. The share and its audio start and stop independently.
//
// Threads: the commands lock the parts on the main thread; the share's workers share only the
// flags and handlers inside them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "native_screen_share/ShareSession.h"
#include "platform/Locked.h"

namespace app_lib::native_screen_share {

struct NativeScreenShareState {
    // The running share.
    platform::Locked<std::optional<ShareSession>> session;
    // The stop flag of the running share-audio thread.
    platform::Locked<std::shared_ptr<std::atomic<bool>>> audio_stop;

    NativeScreenShareState() = default;
    NativeScreenShareState(const NativeScreenShareState&) = delete;
    NativeScreenShareState& operator=(const NativeScreenShareState&) = delete;
    // Empties the parts in declared order.
    ~NativeScreenShareState();
};

}  // namespace app_lib::native_screen_share
