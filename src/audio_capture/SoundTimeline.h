// Where a source's sound goes on the recording's time line: the file's time 0 stands for a
// steady-clock instant (the origin), and each sample is written where it was captured.
//
// A source counts its own samples and does not stamp them, so their times come from when its
// chunks were handed over. A run of samples (from the first chunk, or from the first after a
// real gap) has an anchor, the time of its sample 0: for every chunk, its hand-over time less
// the samples of the run up to its end, and of those of the last `kAnchorWindow` the earliest,
// since the chunk that waited least says most. Sample k of the run belongs at anchor + k / rate.
// A source's sample clock runs a little fast or slow against the steady clock (a sound card by
// tens of ppm, a null sink here by hundreds), so the anchor moves slowly as the run goes on;
// where the run's written place and its anchor part by more than `kDriftStart`, single samples
// are dropped or repeated, one per `kDriftStepSpacing` at most, until they are within
// `kDriftKept` again: no jump, no click, and in effect no sound lost.
//
// A page's chunks come late and in bursts (a page whose main thread stalls sends its samples
// late and all at once: their place is where the count puts them), and a page's microphone also
// pauses (switched off and on, a new device, a restarted audio graph: it sends nothing, then the
// samples of the present). For such a source (`late_within`), a chunk that comes later by the
// run's count than the run's recent lag by more than `late_within` starts a gap, and what comes
// from it is held until it shows which it is:
// - a stall: its chunks bring the count back to within `late_within` of that lag, or they come
//   faster than they play by `burst_over`. It goes on at the run's count.
// - a pause: after `kRunSettle` its chunks still stay behind by more than `late_within` and
//   did not catch up. It starts a new run at its own time (its hand-over less the run's lag),
//   and the pause becomes silence where it was.
// What catches up slowly is held until its own anchor is `gap_fill` behind the present, then
// placed there. A source without `late_within` (one that says itself when it lost sound) starts
// a new run only after silence, or after lost sound when what follows comes later than its count
// by more than `kResyncKept` (a stream moved to another device often loses nothing), placed once
// `kRunSettle` has passed.
//
// Silence is written only where the source sent nothing: up to `gap_fill` behind the present
// while it sends nothing and nothing is held (so the encoder, which waits on every input, is
// held up no longer), and at the end up to the video's end. A run that comes after silence and
// goes on by its count loses only what silence already took.
//
// Threads: one (the pipe's writer).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <utility>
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
    // The page's own time of the chunk's first sample, on a steady clock of the page's.
    std::optional<std::chrono::nanoseconds> page_time;
};

// How long after its first chunk was handed over a new run (the first, one after lost sound, or
// after silence without `late_within`) is placed, and how long what comes after a gap may show
// whether it catches up: the chunks of a burst arrive within it and all have their say.
inline constexpr std::chrono::milliseconds kRunSettle{300};
// The hand-overs whose earliest anchor is the run's anchor: long enough that a page's least
// delayed chunk is among them, short enough that a source 300 ppm slow is followed within 9 ms.
inline constexpr std::chrono::seconds kAnchorWindow{30};
// The hand-overs whose least lateness is the run's lag before a gap.
inline constexpr std::chrono::seconds kLagWindow{1};
// Drift is taken up once the written place is this many samples (at 48 kHz: 3 ms) off the
// anchor, down to kDriftKept (1 ms), by one sample at most every kDriftStepSpacing (20 ms: a
// rate of about 1,000 ppm, well above any sound card's error).
inline constexpr std::int64_t kDriftStart = 144;
inline constexpr std::int64_t kDriftKept = 48;
inline constexpr std::int64_t kDriftStepSpacing = 960;
// How far a chunk's page time may be from where the run's last chunk ended and still continue
// it: well above the rounding of a page's audio clock, well below a pause anyone hears.
inline constexpr std::chrono::milliseconds kPageTimeJoin{10};
// How long a new run of page-timed chunks is held before it is placed: on a busy machine the
// least delayed of the first few hundred milliseconds' chunks still waited tens of milliseconds,
// and each second brings closer ones; the microphone's silence waits longer (kMicGapFill).
inline constexpr std::chrono::seconds kPageRunSettle{2};
// After a source said it lost sound, its run goes on by its count unless what follows comes this
// much later than the count says (then the sound was lost, and the rest is placed by its time).
inline constexpr std::chrono::milliseconds kResyncKept{20};

// How a source's silence and lateness are told apart (see above).
struct SourceTiming {
    std::chrono::nanoseconds gap_fill;
    std::optional<std::chrono::nanoseconds> late_within;
    std::chrono::nanoseconds burst_over{};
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
    // The frames between the end of a run's sound and the start of the run that came after the
    // source said it lost sound: what it lost, as far as time tells.
    [[nodiscard]] std::int64_t lost_frames() const { return lost_; }

  private:
    // The run that chunks may continue by its count.
    struct Run {
        std::int64_t next = 0;   // where its next sample goes on the time line
        std::int64_t count = 0;  // its samples so far
        // Taken from every hand-over time: the lag the run had when it began after a pause.
        std::chrono::nanoseconds lag{};
        // (hand-over, the anchor it gives) of the last kAnchorWindow, the anchors increasing:
        // the earliest first.
        std::deque<std::pair<platform::Clock::TimePoint, platform::Clock::TimePoint>> anchors;
        // (hand-over, its lateness) of the last kLagWindow, the least first.
        std::deque<std::pair<platform::Clock::TimePoint, std::chrono::nanoseconds>> lateness;
        bool in_silence = false;      // placed where silence was written, and still there
        std::int64_t since_step = 0;  // samples written since the last drift step
    };

    // Places what is held where it is known to go, or (`now` none) where it goes best now.
    bool place_pending(std::optional<platform::Clock::TimePoint> now = std::nullopt);
    // Writes what is held as a new run whose sample 0 belongs at `anchor`.
    bool start_run(platform::Clock::TimePoint anchor, std::chrono::nanoseconds lag);
    // Writes what is held on from the run's next sample.
    bool write_run();
    // Writes one chunk of the run at its next sample, taking up drift; `noted`: its hand-over
    // already counts in the run's anchor.
    bool continue_run(const TimedChunk& chunk, bool noted);
    void note(const TimedChunk& chunk, std::int64_t count_end);
    // Places a page-timed chunk by its page time; answers whether it continues the run.
    bool take_page_time(TimedChunk& chunk);
    [[nodiscard]] std::chrono::nanoseconds lateness_of(platform::Clock::TimePoint sent,
                                                       std::int64_t count_end) const;
    [[nodiscard]] std::chrono::nanoseconds run_lag() const;
    [[nodiscard]] std::int64_t frames_of(const TimedChunk& chunk) const;
    bool write_sound(std::span<const std::uint8_t> bytes);
    bool pad_to(std::int64_t frames);
    [[nodiscard]] std::int64_t frame_at(platform::Clock::TimePoint t) const;
    void probe_end();

    PcmFormat format_;
    SourceTiming timing_;
    Write write_;
    EndProbe end_probe_;
    std::optional<platform::Clock::TimePoint> origin_;
    std::deque<TimedChunk> pending_;  // not placed yet
    std::optional<Run> run_;
    std::int64_t fed_ = 0;
    std::uint64_t chunks_ = 0;
    std::int64_t sound_ = 0;
    std::int64_t dropped_ = 0;
    std::int64_t lost_ = 0;
    std::int64_t sound_end_ = 0;       // the frame after the last of the source's sound written
    bool after_lost_ = false;          // the next run comes after lost sound
    bool resync_held_ = false;         // what is held came after the source said it lost sound
    std::optional<std::int64_t> end_;  // nothing is written past it
    // Steady time less page time (of a chunk's last sample), the least so far; and the page time
    // at which the last page-timed chunk ended.
    std::optional<std::chrono::nanoseconds> page_offset_;
    std::optional<std::chrono::nanoseconds> page_next_;
    Chunk carry_;  // the part of a frame a chunk ended with
    Chunk silence_;
    Chunk stepped_;  // a chunk with drift taken up
};

}  // namespace app_lib::audio_capture
