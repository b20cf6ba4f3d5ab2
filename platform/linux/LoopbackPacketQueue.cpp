/*
 * Buffers captured audio packets between a producer and one reader, all under one mutex with a
 * condition variable to wake the reader. push appends packets and trims the oldest once the byte
 * cap is passed, and fail stores the first failure. wait blocks until a packet or an unannounced
 * failure is present. pop then hands out one packet at a time, appending its bytes to the caller's
 * buffer.
 */
#include "LoopbackPacketQueue.h"

#include <algorithm>

namespace platform::linux_x11 {

void LoopbackPacketQueue::push(std::vector<std::uint8_t> bytes, bool discontinuity, bool moved) {
    if (bytes.empty()) return;
    std::lock_guard guard(mutex_);
    bytes_ += bytes.size();
    packets_.push_back({std::move(bytes), discontinuity || moved, moved});
    // The newest packet is never dropped, so one packet larger than kMaxBytes still stays queued.
    while (bytes_ > kMaxBytes && packets_.size() > 1) {
        bytes_ -= packets_.front().bytes.size();
        packets_.pop_front();
        lost_ = true;
    }
    ready_.notify_all();
}

void LoopbackPacketQueue::fail(std::string text) {
    std::lock_guard guard(mutex_);
    if (failure_) return;
    failure_ = std::move(text);
    ready_.notify_all();
}

void LoopbackPacketQueue::clear() {
    std::lock_guard guard(mutex_);
    packets_.clear();
    bytes_ = 0;
    lost_ = false;
}

bool LoopbackPacketQueue::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    bool woken = ready_.wait_for(lock, limit,
                                 [&] { return !packets_.empty() || (failure_ && !failure_told_); });
    // Woken with nothing queued means the failure did it; marking it told lets later waits run to
    // their limit instead of returning at once every time.
    if (woken && packets_.empty()) failure_told_ = true;
    return woken;
}

Result<LoopbackPacket> LoopbackPacketQueue::pop(std::vector<std::uint8_t>& queue) {
    std::lock_guard guard(mutex_);
    if (packets_.empty()) {
        // The failure only surfaces once every queued packet has been read.
        if (failure_) return platform::fail(*failure_);
        return LoopbackPacket{};
    }
    Packet packet = std::move(packets_.front());
    packets_.pop_front();
    bytes_ -= packet.bytes.size();
    LoopbackPacket info;
    // Integer division: a trailing partial frame is not counted, though its bytes are still
    // appended below.
    info.frames = static_cast<std::uint32_t>(packet.bytes.size() / kLoopbackBytesPerFrame);
    info.silent = std::all_of(packet.bytes.begin(), packet.bytes.end(),
                              [](std::uint8_t b) { return b == 0; });
    // std::exchange clears lost_, so only the first packet read after a drop carries the gap.
    info.discontinuity = packet.discontinuity || std::exchange(lost_, false);
    info.moved = packet.moved;
    queue.insert(queue.end(), packet.bytes.begin(), packet.bytes.end());
    return info;
}

}  // namespace platform::linux_x11
