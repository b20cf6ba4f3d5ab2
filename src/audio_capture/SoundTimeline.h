// Where a source's sound goes on the recording's time line: the file's time 0 stands for a
// steady-clock instant (the origin), and each sample is written where it was captured.
//
// A source counts its own samples and does not stamp them, so their times come from when its
// chunks were handed over. A run of samples (from the first chunk, or from the first after a
// real gap) gets one anchor, the time of its sample 0: for every chunk, its hand-over time less
// the samples of the run up to its end, and of those the earliest, since the chunk that waited
// least says most. Sample k of the run then belongs at anchor + k / rate, and the run is written
// on by its count, however late its chunks come (a page whose main thread stalls sends its
// samples late and in a burst; their place is where the count puts them).
//
// Silence is written only where the source sent nothing: up to `gap_fill` behind the present
// while it sends nothing (so the encoder, which waits on every input, is never held up longer),
// and at the end up to the video's end. Until silence is written, every chunk follows the run by
// its count, however late. What comes after silence waits until it shows which it is:
// - the rest of the run, held up past `gap_fill`: its chunks catch up with the count, one of
//   them handed over within `late_within` of its place, or they come in a burst, `late_within`
//   more sound than the time they took to come. It goes on at the run's count, wherever the
//   burst's own timing would put it; only what silence already took is lost.
// - a real pause: its chunks stay as far behind the count as the pause was long (more than
//   `gap_fill`, or there would be no silence). Once its own anchor is `gap_fill` behind the
//   present it is placed there as a new run, and the pause becomes silence. Nothing is filled
//   meanwhile (it may all be sound), so it holds the encoder up for at most twice `gap_fill`.
// A source without `late_within` (one that says itself when it lost sound) starts a new run
// after silence, placed once `kRunSettle` has passed. A pause shorter than `gap_fill` leaves no
// silence: the sound after it follows the count, that much early.
//
// Threads: one (the pipe's writer).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/Clock.h"

namespace app_lib::audio_capture {

// Signed 16-bit little-endian PCM of this rate and channel count.
struct PcmFormat {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;
    [[nodiscard]] std::uint32_t frame_bytes() const { return 2u * channels; }
    // Whole frames' bytes that play in `d`.
    [[nodiscard]] std::uint64_t bytes_in(std::chrono::nanoseconds d) const;
    // Whole frames that play in `d`, rounded down (towards minus infinity).
    [[nodiscard]] std::int64_t frames_in(std::chrono::nanoseconds d) const;
    // How long `frames` play.
    [[nodiscard]] std::chrono::nanoseconds duration_of(std::int64_t frames) const;
};

using Chunk = std::vector<std::uint8_t>;

// A chunk as its source handed it over.
struct TimedChunk {
    Chunk bytes;
    platform::Clock::TimePoint sent{};
    // The source lost sound before this chunk (an overrun): its count starts a new run.
    bool resync = false;
};

// How long after its first chunk was handed over a new run (the first, one after lost sound, or
// after silence without `late_within`) is placed: the chunks of a burst arrive within it and all
// have their say in the anchor.
inline constexpr std::chrono::milliseconds kRunSettle{300};

// How a source's silence and lateness are told apart (see above).
struct SourceTiming {
    std::chrono::nanoseconds gap_fill;
    std::optional<std::chrono::nanoseconds> late_within;
};

class SoundTimeline {
  public:
    using Write = std::function<bool(std::span<const std::uint8_t>)>;
    // The file's end once it is known: asked before each write, since a write may block until
    // the end is past.
    using EndProbe = std::function<std::optional<platform::Clock::TimePoint>()>;

    SoundTimeline(PcmFormat format, SourceTiming timing, Write write, EndProbe end = {});

    void set_origin(platform::Clock::TimePoint origin) { origin_ = origin; }
    [[nodiscard]] bool has_origin() const { return origin_.has_value(); }
    // The earliest anchor of `chunks` taken as one run (their first sample's time); none for
    // no chunks.
    [[nodiscard]] static std::optional<platform::Clock::TimePoint> run_anchor(
        const std::deque<TimedChunk>& chunks, PcmFormat format);

    // Each of these writes through `write` and answers false once a write failed.
    // A chunk of the source: written at once when it continues the current run in time, else
    // held until it is known where it goes.
    bool add(TimedChunk chunk);
    // Called after each batch of chunks and whenever none came: places what is held once it is
    // known where it goes, or writes silence for a source that has sent nothing for `gap_fill`.
    bool idle(platform::Clock::TimePoint now);
    // The source has ended at `until`: what it sent is placed and the rest up to `until` is
    // silence; later chunks start a new run.
    bool close_at(platform::Clock::TimePoint until);
    // The file's end (see EndProbe): what is held is placed and silence fills up to it.
    bool finish();

    // Frames on the time line so far, silence included.
    [[nodiscard]] std::int64_t fed_frames() const { return fed_; }
    // The source's chunks placed (written, or with no place left), and the frames of its sound
    // written and of those it sent that had no place (before the origin, after the end, or
    // where silence had been written).
    [[nodiscard]] std::uint64_t chunks() const { return chunks_; }
    [[nodiscard]] std::int64_t sound_frames() const { return sound_; }
    [[nodiscard]] std::int64_t dropped_frames() const { return dropped_; }

  private:
    // Places what is held where it is known to go, or (`now` none) where it goes best now.
    bool place_pending(std::optional<platform::Clock::TimePoint> now = std::nullopt);
    bool write_run(std::int64_t first);
    // How long after its place by the run's count the least late of the held chunks came.
    [[nodiscard]] std::chrono::nanoseconds least_late() const;
    [[nodiscard]] std::int64_t pending_frames() const;
    bool write_sound(std::span<const std::uint8_t> bytes);
    bool pad_to(std::int64_t frames);
    [[nodiscard]] std::int64_t frame_at(platform::Clock::TimePoint t) const;
    [[nodiscard]] platform::Clock::TimePoint time_of(std::int64_t frame) const;
    void probe_end();

    PcmFormat format_;
    SourceTiming timing_;
    Write write_;
    EndProbe end_probe_;
    std::optional<platform::Clock::TimePoint> origin_;
    std::deque<TimedChunk> pending_;  // not placed yet
    // Where the current run's next sample belongs, while chunks may still continue it.
    std::optional<std::int64_t> run_next_;
    // The run was placed where silence had been written, and its next sample still falls there.
    bool run_in_silence_ = false;
    std::int64_t fed_ = 0;
    std::uint64_t chunks_ = 0;
    std::int64_t sound_ = 0;
    std::int64_t dropped_ = 0;
    std::optional<std::int64_t> end_;  // nothing is written past it
    Chunk carry_;                      // the part of a frame a chunk ended with
    Chunk silence_;
};

}  // namespace app_lib::audio_capture
