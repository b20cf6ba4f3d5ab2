// The packets a loopback stream has delivered and the reader has not taken yet, and the
// "event" a reader waits on. Written on the PulseAudio loop thread, read on the capture
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/LoopbackAudio.h"

namespace platform::linux_x11 {

class LoopbackPacketQueue {
  public:
    // At most this much audio waits; older packets are dropped and the next one read is marked
    // as a discontinuity.
    static constexpr std::size_t kMaxBytes = 2 * kLoopbackSampleRate * kLoopbackBytesPerFrame;

    // Any thread; never blocks for long.
    // `moved`: the stream moved to another device before these bytes (also a discontinuity).
    void push(std::vector<std::uint8_t> bytes, bool discontinuity, bool moved = false);
    // Records the stream's failure (the first one counts) and wakes the reader once.
    void fail(std::string text);
    // Drops every waiting packet.
    void clear();

    // The reader's side (LoopbackBackend::wait_for_packet and read_packet).
    bool wait(std::chrono::milliseconds limit);
    Result<LoopbackPacket> pop(std::vector<std::uint8_t>& queue);

  private:
    struct Packet {
        std::vector<std::uint8_t> bytes;
        bool discontinuity = false;
        bool moved = false;
    };

    std::mutex mutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<Packet> packets_;
    std::size_t bytes_ = 0;
    bool lost_ = false;  // packets were dropped since the last one read
    std::optional<std::string> failure_;
    bool failure_told_ = false;  // wait() has already woken the reader for failure_
};

}  // namespace platform::linux_x11
