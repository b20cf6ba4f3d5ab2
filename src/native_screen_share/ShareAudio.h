// The share's sound: what the default output device plays, captured on a detached thread of
// its own and sent to the page as one AudioChunkMessage per captured packet, without waiting
// for the page.
//
// AudioChunkMessage (little-endian): a u64 timestamp in microseconds from the stream's start to
// the building of the message, then the packet's PCM (signed 16-bit, left then right, 48000
// frames per second). Never empty.
//
// Threads: start_share_audio_capture runs on the main thread and blocks for 500 ms. The thread
// ends at its next check of the stop flag (within about 1 s of it being set) or when a send
// fails; nothing joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "atrium/Channel.h"
#include "platform/Result.h"

namespace app_lib::native_screen_share {

inline constexpr std::size_t kAudioHeaderBytes = 8;
inline constexpr std::chrono::milliseconds kAudioStartWait{500};    // the start's wait for a report
inline constexpr std::chrono::milliseconds kAudioPacketWait{1000};  // one wait for a packet

using AudioStopFlag = std::shared_ptr<std::atomic<bool>>;

// Starts the share-audio thread on `channel` and waits up to 500 ms for it to fail. Answers
// the flag that stops it, or the text of a failure within the wait.
[[nodiscard]] platform::Result<AudioStopFlag> start_share_audio_capture(atrium::Channel channel);

}  // namespace app_lib::native_screen_share
