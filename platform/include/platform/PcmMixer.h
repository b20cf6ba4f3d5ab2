// Sums several streams of interleaved signed 16-bit PCM of one format into one stream, for a
// capture whose sound comes from several sources at once (the streams of one process tree).
// Each input is placed from where it joined the mix; the mix is handed out as far as every
// input has reached, except that an input more than `max_lag_frames` behind the furthest one
// no longer holds it back. Not thread-safe: one owner calls it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

namespace platform {

class PcmMixer {
  public:
    PcmMixer(std::uint32_t channels, std::uint64_t max_lag_frames);

    // Adds whole frames of input `id`; an input that is not in the mix joins it here, placed at
    // the point handed out so far.
    void write(std::uint64_t id, std::span<const std::int16_t> samples);
    // Input `id` stops holding the mix back (it ended or paused); what it wrote stays.
    void leave(std::uint64_t id);
    // Moves out the frames that are complete, summed and clipped to 16 bits; empty when none.
    [[nodiscard]] std::vector<std::int16_t> take_ready();

  private:
    std::uint32_t channels_;
    std::uint64_t max_lag_frames_;
    std::uint64_t released_ = 0;                      // frames handed out so far
    std::deque<std::int32_t> sums_;                   // samples from frame `released_` on
    std::map<std::uint64_t, std::uint64_t> cursors_;  // input id -> its next frame
};

}  // namespace platform
