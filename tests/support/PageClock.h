// A recording made by the real client of a page that keeps its own time, and what the file says
// of it. The page paints its clock (milliseconds since it loaded) as a barcode over its whole
// window on every animation frame, and sends its microphone sample by sample for all the time
// that passed, however late its timer fires: silence with a numbered 100 ms beep every 0.5 s
// (beep n has its own pitch). It records the primary monitor with its microphone for a given
// time and reports its own times. Meanwhile the test reads the barcode off the X screen to learn
// when each painted clock reached the screen (the paint latency), and afterwards decodes the
// file: the clock shown by each frame, and each beep's number and place. Test thread only.
//
// Variants (PageClockOptions): the page's microphone pauses for a while (it sends nothing, then
// the samples of the present, as a page does whose microphone is switched off and on), or the
// page records the system sound instead of its microphone: the same beeps played through Web
// Audio from before the start, which reach the desktop's output and come back through the
// loopback.
#pragma once

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct PageClockSecond {
    int second = 0;  // of the file
    // A frame's file time less its clock's page time, less that clock's own paint latency: how
    // late the frame is if its screen was read as soon as its clock showed. The median of the
    // second's frames whose clock the screen reading saw come and go, left out (NaN) when each
    // took more than 150 ms to reach the screen.
    double picture_ms = 0;
    double sound_ms = 0;    // a beep's file time less its page time (NaN: none in this second)
    double latency_ms = 0;  // the paint latency measured on the screen meanwhile
    // The same if the screen was read just before the next clock showed: a recorder that reads
    // the screen only now and then (while its encoder starts, on a busy machine) places each
    // frame somewhere between the two, and each is right where its screen was read.
    double picture_low_ms = 0;
};

struct PageClockOptions {
    // The microphone sends nothing from `pause_from` to `pause_to` after the start's answer
    // (both 0: no pause).
    std::chrono::milliseconds pause_from{0}, pause_to{0};
    // Further pauses (from, to), and stalls of the page's main thread (at, for how long) after
    // which it sends every sample it held back.
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> more_pauses;
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> stalls;
    int chunk_samples = 0;      // the microphone's chunks: 0 for whatever is due, else this many
    bool page_time = true;      // each chunk carries the page's time of its first sample
    bool system_sound = false;  // the beeps through the output and its loopback, no microphone
};

struct PageClockRecording {
    std::string error;       // why nothing could be measured; empty when it could
    double requested_s = 0;  // from the start's answer to the stop call, on the page's clock
    // The client's own time line (its file's time 0 to the end of its video), and where it began
    // and ended against the start's answer and the stop call on the page's clock: the answer's
    // way to the page and the stop's to the client. 0 for a client that does not note it.
    double client_span_s = 0;
    double origin_after_answer_ms = 0;
    double end_after_stop_ms = 0;
    double file_s = 0;   // the file's video
    double sound_s = 0;  // the file's sound
    // How much older than its place in the file the first picture of the page's clock is.
    double first_frame_age_ms = 0;
    std::vector<PageClockSecond> seconds;  // of the file, each with a beep or a timed paint
    // The start call, on the page's clock, and the longest time meanwhile in which no new clock
    // of the page reached the screen; how many new clocks reached it meanwhile.
    double start_call_ms = 0;
    double start_paint_gap_ms = 0;
    int start_paints = 0;
    // The file's time of its first sound (the system page plays a quiet tone under its beeps
    // all along; the microphone's first sound is its first beep).
    double leading_silence_ms = 0;
    int beeps_sent = 0;              // wholly sent between the start's answer and the stop call
    std::vector<int> beeps_missing;  // numbers sent but not found
    std::vector<int> beeps_cut;      // found, but shorter than sent
    std::string beep_notes;          // where the cut ones are, and how long
    // The beep found farthest from its page time: its file time less its page time, and when
    // the page sent it (seconds after the start's answer); NaN without beeps.
    double worst_beep_ms = std::numeric_limits<double>::quiet_NaN();
    double worst_beep_s = 0;
    std::string client_log;  // the client's standard error
};

// Runs the client (`binary`, in development mode, with private home and runtime folders) on
// this display, recording for `seconds`; the test's own screen reading adds a client of the X
// server that reads a row of the screen every millisecond or two. A test build of the client
// also notes its time line.
PageClockRecording record_page_clock(const std::string& binary, std::chrono::seconds seconds,
                                     const PageClockOptions& options = {});

// How far a second's sound lies from where its picture may be: 0 between picture_low_ms and
// picture_ms.
double sound_from_picture_ms(const PageClockSecond& second);

// The recording's figures, one line per second, for a failure's message or a benchmark.
std::string describe(const PageClockRecording& recording);

}  // namespace testing_support
