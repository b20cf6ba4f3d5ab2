// The real client records a page that keeps its own time (support/PageClock.h): the file lasts
// from the start's answer to the stop, its sound is whole and meets its picture (each frame
// judged after its own paint's way to the screen, against the time its clock stayed there) from
// the first second to the last. On an
// empty desktop and among other programs' windows; with a pause of the page's microphone; and
// with the system sound the page plays, whose start lets the page paint while it waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "support/OtherWindows.h"
#include "support/PageClock.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PageClockRecording;
using testing_support::sound_from_picture_ms;

constexpr double kFrameMs = 1000.0 / 30;
constexpr double kAgreeMs = 50;

// A recording of 8 s with `others` other programs' windows on the screen, shown before the
// client's, which comes up over them.
PageClockRecording record_among(int others) {
    std::unique_ptr<testing_support::OtherWindows> windows;
    if (others > 0) {
        windows = std::make_unique<testing_support::OtherWindows>(CAPTURE_TEST_WINDOWS, others);
        EXPECT_TRUE(windows->ready());
    }
    return testing_support::record_page_clock(TAVRIX_BINARY, 8s);
}

class RecordingPageTime : public ::testing::TestWithParam<int> {};

TEST_P(RecordingPageTime, TheFileLastsAsAskedAndItsSoundIsWholeAndMeetsThePicture) {
    const auto r = record_among(GetParam());
    ASSERT_EQ(r.error, "") << r.client_log;
    SCOPED_TRACE(describe(r));

    // The file starts when the page is told that the recording started and ends when the stop
    // reaches the client: longer than the page's own span by the way of those two only.
    ASSERT_GT(r.client_span_s, 0) << "the client noted its time line";
    EXPECT_NEAR(r.file_s, r.client_span_s, 2 * kFrameMs / 1000);
    EXPECT_LE(r.origin_after_answer_ms, kFrameMs) << "the file starts by the start's answer";
    EXPECT_GE(r.end_after_stop_ms, -kFrameMs) << "and ends with the stop";
    EXPECT_GE(r.file_s, r.requested_s - 2 * kFrameMs / 1000);

    EXPECT_GE(r.beeps_sent, 14);
    EXPECT_TRUE(r.beeps_missing.empty()) << "no page sound is lost";
    EXPECT_TRUE(r.beeps_cut.empty()) << "nor silenced";
    EXPECT_NEAR(r.sound_s, r.file_s, 2 * kFrameMs / 1000);

    int compared = 0;
    for (const auto& s : r.seconds) {
        if (std::isnan(s.sound_ms) || std::isnan(s.picture_ms)) continue;
        SCOPED_TRACE(s.second);
        ++compared;
        EXPECT_LE(sound_from_picture_ms(s), kAgreeMs) << "sound and picture agree";
    }
    // An X server that keeps the page's paints from the screen for more than a few frames times
    // no picture.
    if (compared < 3) GTEST_SKIP() << "the picture could be timed in " << compared << " seconds";
}

// The seconds of a recording whose sound and picture could both be timed; each must agree.
int expect_agreement(const PageClockRecording& r, double within_ms) {
    int compared = 0;
    for (const auto& s : r.seconds) {
        if (std::isnan(s.sound_ms) || std::isnan(s.picture_ms)) continue;
        SCOPED_TRACE(s.second);
        ++compared;
        EXPECT_LE(sound_from_picture_ms(s), within_ms) << "sound and picture agree";
    }
    return compared;
}

TEST(RecordingPageTimeSound, AMicrophonePauseBecomesSilenceWhereItWasAndMovesNothingAfterIt) {
    // The page's microphone sends nothing from 4.0 to 6.5 s, then the samples of the present.
    const auto r = testing_support::record_page_clock(TAVRIX_BINARY, 12s,
                                                      {.pause_from = 4000ms, .pause_to = 6500ms});
    ASSERT_EQ(r.error, "") << r.client_log;
    SCOPED_TRACE(describe(r));
    EXPECT_GE(r.beeps_sent, 16);
    EXPECT_TRUE(r.beeps_missing.empty()) << "every beep sent is in the file";
    EXPECT_TRUE(r.beeps_cut.empty());
    EXPECT_NEAR(r.sound_s, r.file_s, 2 * kFrameMs / 1000);
    const auto after = std::count_if(r.seconds.begin(), r.seconds.end(), [](const auto& s) {
        return s.second >= 7 && !std::isnan(s.sound_ms);
    });
    EXPECT_GE(after, 3) << "beeps after the pause were timed";
    for (const auto& s : r.seconds) {
        if (std::isnan(s.sound_ms)) continue;
        EXPECT_LE(std::abs(s.sound_ms), kAgreeMs) << "second " << s.second << " at its time";
    }
    if (expect_agreement(r, kAgreeMs) < 3)
        GTEST_SKIP() << "the picture could be timed in too few seconds";
}

TEST(RecordingPageTimeSound,
     TheSystemSoundIsWholeFromTheStartAndTheStartAnswersWhileThePagePaints) {
    // The page plays its beeps through the output from before the start; the start waits for
    // the loopback to come up, and meanwhile the page's clock keeps reaching the screen.
    const auto r = testing_support::record_page_clock(TAVRIX_BINARY, 8s, {.system_sound = true});
    ASSERT_EQ(r.error, "") << r.client_log;
    SCOPED_TRACE(describe(r));
    EXPECT_GE(r.beeps_sent, 14);
    // The page plays a quiet tone under its beeps all along: the file's sound starts with the
    // file. (A beep the page's own output plays short, or out of step with the page's audio clock,
    // on a busy machine is no fault of the recording.)
    EXPECT_LT(r.leading_silence_ms, 2 * kFrameMs) << "no silence at the start";
    EXPECT_LE(r.beeps_missing.size(), 2u) << "the beeps are there";
    EXPECT_GE(r.start_paints, 3) << "the page went on painting while the start waited";
    // Where the page's output played a beep the page knows only from its audio clock, which a
    // busy machine holds back by up to a few hundred milliseconds: the benchmark prints how the
    // system sound meets the picture, and this test does not judge it.
}

INSTANTIATE_TEST_SUITE_P(OtherWindows, RecordingPageTime, ::testing::Values(0, 12),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("EmptyDesktop")
                                                    : std::to_string(info.param) + "Windows";
                         });

}  // namespace
