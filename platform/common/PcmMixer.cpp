/*
 * Sums 16-bit PCM from several streams, each placed by its own frame cursor, into one buffer
 * starting at frame released_. take_ready releases the frames every stream has written, but never
 * trails the furthest write by more than max_lag_frames_, and clips the sums to 16 bits.
 */
#include "platform/PcmMixer.h"

#include <algorithm>
#include <limits>

namespace platform {

PcmMixer::PcmMixer(std::uint32_t channels, std::uint64_t max_lag_frames)
    : channels_(channels), max_lag_frames_(max_lag_frames) {}

void PcmMixer::write(std::uint64_t id, std::span<const std::int16_t> samples) {
    std::uint64_t& cursor = cursors_.try_emplace(id, released_).first->second;
    // A stream that fell behind the released frames carries on at the first unreleased frame, so
    // its late audio is mixed there. For example, with 2 channels, released_ 100 and cursor 103,
    // writing starts at element 6.
    cursor = std::max(cursor, released_);
    std::size_t frames = samples.size() / channels_;
    std::size_t offset = static_cast<std::size_t>(cursor - released_) * channels_;
    std::size_t end = offset + frames * channels_;
    if (sums_.size() < end) sums_.resize(end, 0);
    for (std::size_t i = 0; i < frames * channels_; ++i) sums_[offset + i] += samples[i];
    cursor += frames;
}

void PcmMixer::leave(std::uint64_t id) {
    cursors_.erase(id);
}

std::vector<std::int16_t> PcmMixer::take_ready() {
    std::uint64_t furthest = released_ + sums_.size() / channels_;
    std::uint64_t ready_to = furthest;
    if (!cursors_.empty()) {
        std::uint64_t slowest = std::numeric_limits<std::uint64_t>::max();
        for (const auto& [id, cursor] : cursors_) slowest = std::min(slowest, cursor);
        // Example: released_ 100 and 50 buffered frames give furthest 150, and cursors 120 and 145
        // with a lag of 20 give lag_bound 130, so 30 frames are released.
        std::uint64_t lag_bound = furthest > max_lag_frames_ ? furthest - max_lag_frames_ : 0;
        ready_to = std::clamp(std::max(slowest, lag_bound), released_, furthest);
    }
    std::size_t count = static_cast<std::size_t>(ready_to - released_) * channels_;
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::int16_t>(
            std::clamp<std::int32_t>(sums_[i], std::numeric_limits<std::int16_t>::min(),
                                     std::numeric_limits<std::int16_t>::max()));
    }
    sums_.erase(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(count));
    released_ = ready_to;
    return out;
}

}  // namespace platform
