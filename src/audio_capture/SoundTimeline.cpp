#include "audio_capture/SoundTimeline.h"

#include <algorithm>
#include <utility>

namespace app_lib::audio_capture {
namespace {

using TimePoint = platform::Clock::TimePoint;

}  // namespace

std::uint64_t PcmFormat::bytes_in(std::chrono::nanoseconds d) const {
    const std::int64_t frames = frames_in(d);
    return frames <= 0 ? 0 : static_cast<std::uint64_t>(frames) * frame_bytes();
}

std::int64_t PcmFormat::frames_in(std::chrono::nanoseconds d) const {
    // Exact for up to about six years at 48 kHz; the division rounds towards minus infinity.
    const std::int64_t scaled = d.count() * static_cast<std::int64_t>(sample_rate);
    constexpr std::int64_t kNs = 1'000'000'000;
    return scaled >= 0 ? scaled / kNs : -((-scaled + kNs - 1) / kNs);
}

std::chrono::nanoseconds PcmFormat::duration_of(std::int64_t frames) const {
    return std::chrono::nanoseconds(frames * 1'000'000'000 /
                                    static_cast<std::int64_t>(sample_rate));
}

SoundTimeline::SoundTimeline(PcmFormat format, SourceTiming timing, Write write, EndProbe end)
    : format_(format), timing_(timing), write_(std::move(write)), end_probe_(std::move(end)) {}

std::optional<TimePoint> SoundTimeline::run_anchor(const std::deque<TimedChunk>& chunks,
                                                   PcmFormat format) {
    std::optional<TimePoint> anchor;
    std::int64_t frames = 0;
    for (const auto& chunk : chunks) {
        frames += static_cast<std::int64_t>(chunk.bytes.size() / format.frame_bytes());
        const TimePoint start = chunk.sent - format.duration_of(frames);
        if (!anchor || start < *anchor) anchor = start;
    }
    return anchor;
}

std::int64_t SoundTimeline::frame_at(TimePoint t) const {
    // The nearest frame: times made from frame counts are truncated to whole nanoseconds.
    return format_.frames_in(t - *origin_ + format_.duration_of(1) / 2);
}

TimePoint SoundTimeline::time_of(std::int64_t frame) const {
    return *origin_ + format_.duration_of(frame);
}

bool SoundTimeline::add(TimedChunk chunk) {
    if (!carry_.empty()) {
        chunk.bytes.insert(chunk.bytes.begin(), carry_.begin(), carry_.end());
        carry_.clear();
    }
    if (const auto partial = chunk.bytes.size() % format_.frame_bytes(); partial != 0) {
        const auto cut = chunk.bytes.end() - static_cast<std::ptrdiff_t>(partial);
        carry_.assign(cut, chunk.bytes.end());
        chunk.bytes.erase(cut, chunk.bytes.end());
    }
    if (chunk.resync) {
        // What came before belongs to the run it ends; this chunk counts afresh.
        if (!place_pending()) return false;
        run_next_.reset();
        run_in_silence_ = false;
    }
    if (origin_ && pending_.empty() && run_next_ && (*run_next_ == fed_ || run_in_silence_)) {
        // No silence since the run, or the run was placed where silence had already been
        // written and has not come out of it yet: however late, it follows the run by its count,
        // and what silence took is lost.
        const auto frames = static_cast<std::int64_t>(chunk.bytes.size() / format_.frame_bytes());
        const std::int64_t cut = std::clamp<std::int64_t>(fed_ - *run_next_, 0, frames);
        *run_next_ += frames;
        dropped_ += cut;
        run_in_silence_ = *run_next_ < fed_;
        if (!write_sound(std::span<const std::uint8_t>(chunk.bytes)
                             .subspan(static_cast<std::size_t>(cut) * format_.frame_bytes())))
            return false;
        ++chunks_;
        return true;
    }
    pending_.push_back(std::move(chunk));
    return true;
}

bool SoundTimeline::idle(TimePoint now) {
    if (!origin_) return true;
    if (!pending_.empty()) return place_pending(now);
    const std::int64_t behind = frame_at(now - timing_.gap_fill);
    if (behind <= fed_) return true;
    // The run is not over: a source held up sends the rest of it later.
    return pad_to(behind);
}

bool SoundTimeline::close_at(TimePoint until) {
    if (!origin_) return true;
    if (!place_pending()) return false;
    run_next_.reset();
    run_in_silence_ = false;
    return pad_to(frame_at(until));
}

void SoundTimeline::probe_end() {
    if (end_ || !origin_ || !end_probe_) return;
    if (const auto end = end_probe_()) end_ = frame_at(*end);
}

bool SoundTimeline::finish() {
    if (!place_pending()) return false;
    probe_end();
    return !end_ || pad_to(*end_);
}

std::int64_t SoundTimeline::pending_frames() const {
    std::int64_t frames = 0;
    for (const auto& chunk : pending_)
        frames += static_cast<std::int64_t>(chunk.bytes.size() / format_.frame_bytes());
    return frames;
}

std::chrono::nanoseconds SoundTimeline::least_late() const {
    auto least = std::chrono::nanoseconds::max();
    std::int64_t frames = *run_next_;
    for (const auto& chunk : pending_) {
        frames += static_cast<std::int64_t>(chunk.bytes.size() / format_.frame_bytes());
        least = std::min(least, chunk.sent - time_of(frames));
    }
    return least;
}

bool SoundTimeline::place_pending(std::optional<TimePoint> now) {
    if (pending_.empty() || !origin_) return true;
    const TimePoint anchor = *run_anchor(pending_, format_);
    if (run_next_ && timing_.late_within) {
        // Caught up with the run's count, or coming faster than it plays by more than a chunk
        // can: held up, not paused (a source that resumes after a pause sends as it plays).
        if (least_late() <= *timing_.late_within ||
            format_.duration_of(pending_frames()) -
                    (pending_.back().sent - pending_.front().sent) >=
                *timing_.late_within)
            return write_run(*run_next_);
        // It may still catch up until its own place falls `gap_fill` behind, as far as silence
        // would have filled for a source that sent nothing. Nothing is filled meanwhile: it may
        // all be sound.
        if (now && *now - timing_.gap_fill < anchor) return true;
    } else if (now && *now - pending_.front().sent < kRunSettle) {
        return true;
    }
    return write_run(frame_at(anchor));
}

bool SoundTimeline::write_run(std::int64_t first) {
    // The held sound's sample 0 belongs at `first`; what would land before the origin or where
    // the time line is already written has no place left.
    if (first > fed_ && !pad_to(first)) return false;
    std::int64_t skip = std::max<std::int64_t>(0, fed_ - first);
    auto chunks = std::exchange(pending_, {});
    std::int64_t next = first;
    for (auto& chunk : chunks) {
        std::span<const std::uint8_t> bytes(chunk.bytes);
        const std::int64_t frames = static_cast<std::int64_t>(bytes.size() / format_.frame_bytes());
        const std::int64_t cut = std::min(skip, frames);
        skip -= cut;
        dropped_ += cut;
        next += frames;
        if (!write_sound(bytes.subspan(static_cast<std::size_t>(cut) * format_.frame_bytes())))
            return false;
        ++chunks_;
    }
    run_next_ = next;
    run_in_silence_ = next < fed_;
    return true;
}

bool SoundTimeline::write_sound(std::span<const std::uint8_t> bytes) {
    probe_end();
    std::int64_t frames = static_cast<std::int64_t>(bytes.size() / format_.frame_bytes());
    if (end_ && fed_ + frames > *end_) {
        const std::int64_t keep = std::max<std::int64_t>(0, *end_ - fed_);
        dropped_ += frames - keep;
        frames = keep;
        bytes = bytes.first(static_cast<std::size_t>(keep) * format_.frame_bytes());
    }
    if (frames == 0) return true;
    fed_ += frames;
    if (!write_(bytes)) return false;
    sound_ += frames;
    return true;
}

bool SoundTimeline::pad_to(std::int64_t frames) {
    probe_end();
    if (end_) frames = std::min(frames, *end_);
    if (frames <= fed_) return true;
    silence_.assign(static_cast<std::size_t>(frames - fed_) * format_.frame_bytes(), 0);
    fed_ = frames;
    return write_(silence_);
}

}  // namespace app_lib::audio_capture
