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

std::int64_t SoundTimeline::frames_of(const TimedChunk& chunk) const {
    return static_cast<std::int64_t>(chunk.bytes.size() / format_.frame_bytes());
}

std::chrono::nanoseconds SoundTimeline::lateness_of(TimePoint sent, std::int64_t count_end) const {
    if (run_->anchors.empty()) return {};
    return sent - format_.duration_of(count_end) - run_->lag - run_->anchors.front().second;
}

std::chrono::nanoseconds SoundTimeline::run_lag() const {
    return run_->lateness.empty() ? std::chrono::nanoseconds{} : run_->lateness.front().second;
}

void SoundTimeline::note(const TimedChunk& chunk, std::int64_t count_end) {
    Run& run = *run_;
    const auto late = lateness_of(chunk.sent, count_end);
    const TimePoint anchor = chunk.sent - format_.duration_of(count_end) - run.lag;
    while (!run.anchors.empty() && run.anchors.back().second >= anchor) run.anchors.pop_back();
    run.anchors.emplace_back(chunk.sent, anchor);
    while (run.anchors.front().first < chunk.sent - kAnchorWindow) run.anchors.pop_front();
    while (!run.lateness.empty() && run.lateness.back().second >= late) run.lateness.pop_back();
    run.lateness.emplace_back(chunk.sent, late);
    while (run.lateness.front().first < chunk.sent - kLagWindow) run.lateness.pop_front();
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
    const bool page_continues = chunk.page_time && take_page_time(chunk);
    if (chunk.resync && !chunk.page_time && run_ && pending_.empty()) {
        // A source that says it lost sound (or moved to another device) may have lost next to
        // nothing: what follows is held until it shows whether its count still meets its time.
        resync_held_ = true;
    } else if (chunk.resync) {
        // What came before belongs to the run it ends; this chunk counts afresh.
        if (!place_pending()) return false;
        // A page's own gap is no loss; a source that says it lost sound lost what the gap holds.
        if (run_ && !chunk.page_time) after_lost_ = true;
        run_.reset();
    }
    if (!resync_held_ && origin_ && pending_.empty() && run_ &&
        (run_->next == fed_ || run_->in_silence)) {
        // A chunk much later by the count than the run's chunks have been comes after a gap:
        // a stall or a pause, which what follows it shows.
        const bool after_gap = !page_continues && !run_->in_silence && timing_.late_within &&
                               lateness_of(chunk.sent, run_->count + frames_of(chunk)) >
                                   run_lag() + *timing_.late_within;
        if (!after_gap) return continue_run(chunk, false);
    }
    pending_.push_back(std::move(chunk));
    return true;
}

bool SoundTimeline::take_page_time(TimedChunk& chunk) {
    const auto page_end = *chunk.page_time + format_.duration_of(frames_of(chunk));
    const auto offset = chunk.sent.time_since_epoch() - page_end;
    if (!page_offset_ || offset < *page_offset_) page_offset_ = offset;
    chunk.sent = TimePoint(page_end + *page_offset_);
    const bool continues =
        page_next_ && std::chrono::abs(*chunk.page_time - *page_next_) <= kPageTimeJoin;
    page_next_ = page_end;
    if (!continues) chunk.resync = true;
    return continues;
}

bool SoundTimeline::continue_run(const TimedChunk& chunk, bool noted) {
    Run& run = *run_;
    const std::int64_t frames = frames_of(chunk);
    if (!noted) note(chunk, run.count + frames);
    const std::span<const std::uint8_t> bytes(chunk.bytes);
    const std::size_t frame_bytes = format_.frame_bytes();
    ++chunks_;
    if (run.next < fed_) {
        // Placed where silence was already written: what silence took is lost.
        const std::int64_t cut = std::min(fed_ - run.next, frames);
        run.next += frames;
        run.count += frames;
        dropped_ += cut;
        run.in_silence = run.next < fed_;
        return write_sound(bytes.subspan(static_cast<std::size_t>(cut) * frame_bytes));
    }
    run.in_silence = false;
    // Where the run's next sample belongs by its anchor, against where it goes.
    const std::int64_t off =
        run.next - frame_at(run.anchors.front().second + format_.duration_of(run.count));
    std::int64_t steps = 0;
    if (std::abs(off) > kDriftStart)
        steps = std::min((run.since_step + frames) / kDriftStepSpacing, std::abs(off) - kDriftKept);
    run.count += frames;
    if (steps == 0) {
        run.since_step = std::min(run.since_step + frames, kDriftStepSpacing - 1);
        run.next += frames;
        return write_sound(bytes);
    }
    // Sample i of each step (one every kDriftStepSpacing) is dropped when the sound is late,
    // repeated when it is early.
    const bool drop = off > 0;
    stepped_.clear();
    stepped_.reserve(bytes.size() + static_cast<std::size_t>(steps) * frame_bytes);
    std::int64_t from = 0, last = 0;
    for (std::int64_t j = 0; j < steps; ++j) {
        const std::int64_t i = kDriftStepSpacing * (j + 1) - run.since_step - 1;
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(from * frame_bytes);
        const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(i * frame_bytes);
        stepped_.insert(stepped_.end(), begin, at);
        if (!drop)
            stepped_.insert(stepped_.end(), at, at + static_cast<std::ptrdiff_t>(frame_bytes));
        from = drop ? i + 1 : i;
        last = i;
    }
    stepped_.insert(stepped_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from * frame_bytes),
                    bytes.end());
    run.since_step = frames - 1 - last;
    run.next += drop ? frames - steps : frames + steps;
    return write_sound(stepped_);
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
    run_.reset();
    page_next_.reset();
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

bool SoundTimeline::place_pending(std::optional<TimePoint> now) {
    if (pending_.empty() || !origin_) return true;
    const TimePoint anchor = *run_anchor(pending_, format_);
    if (run_ && resync_held_) {
        if (now && *now - pending_.front().sent < kRunSettle) return true;
        resync_held_ = false;
        // The least late of what came after the mark, by the run's count: within kResyncKept
        // of the run's lag, the count still holds and the run goes on; later, the sound that the
        // count lacks was lost and what came is placed at its own time.
        std::int64_t count = run_->count;
        auto least = std::chrono::nanoseconds::max();
        for (const auto& chunk : pending_)
            least = std::min(least, lateness_of(chunk.sent, count += frames_of(chunk)));
        if (least <= run_lag() + kResyncKept) return write_run();
        after_lost_ = true;
        return start_run(anchor, {});
    }
    if (run_ && timing_.late_within) {
        // How much later by the run's count than the run has been the first held chunk came, and
        // the least late of them.
        std::int64_t count = run_->count;
        auto first = std::chrono::nanoseconds::max(), least = first;
        for (const auto& chunk : pending_) {
            count += frames_of(chunk);
            const auto late = lateness_of(chunk.sent, count);
            if (first == std::chrono::nanoseconds::max()) first = late;
            least = std::min(least, late);
        }
        const auto lag = run_lag();
        // Caught up with the run's count, or coming faster than it plays: a stall, not a pause
        // (a source that resumes after a pause sends as it plays).
        if (least <= lag + *timing_.late_within || first - least >= timing_.burst_over)
            return write_run();
        // A pause shows once its chunks have come at playing speed for kRunSettle. Chunks
        // still catching up, or too few to tell, may yet catch up, until their own place falls
        // `gap_fill` behind, as far as silence would have filled for a source that sent nothing.
        const bool settled = pending_.back().sent - pending_.front().sent >= kRunSettle &&
                             first - least <= *timing_.late_within;
        if (now && !settled && *now - timing_.gap_fill < anchor) return true;
        return start_run(anchor - lag, lag);
    }
    const auto settle = pending_.front().page_time ? kPageRunSettle : kRunSettle;
    if (now && *now - pending_.front().sent < settle) return true;
    return start_run(anchor, {});
}

bool SoundTimeline::start_run(TimePoint anchor, std::chrono::nanoseconds lag) {
    run_ = Run{.next = frame_at(anchor), .lag = lag};
    if (std::exchange(after_lost_, false))
        lost_ += std::max<std::int64_t>(0, run_->next - sound_end_);
    return write_run();
}

bool SoundTimeline::write_run() {
    // What would land before the origin or where the time line is already written has no
    // place left.
    if (run_->next > fed_ && !pad_to(run_->next)) return false;
    auto chunks = std::exchange(pending_, {});
    // A new run's anchor is the earliest of all its chunks' from its first sample on.
    const bool fresh = run_->count == 0;
    if (fresh) {
        std::int64_t count = 0;
        for (const auto& chunk : chunks) note(chunk, count += frames_of(chunk));
    }
    for (const auto& chunk : chunks)
        if (!continue_run(chunk, fresh)) return false;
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
    sound_end_ = fed_;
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
