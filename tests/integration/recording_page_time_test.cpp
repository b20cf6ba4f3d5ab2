// The real client records a page that keeps its own time (support/PageClock.h): its picture
// shows each moment of the page at that moment's place in the file, after the paint's own way
// to the screen; its sound is whole and meets the picture; the file lasts from the start's
// answer to the stop call. On an empty desktop and among other programs' windows.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/OtherWindows.h"
#include "support/PageClock.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PageClockRecording;

constexpr double kFrame = 1.0 / 30;
constexpr double kAgreeMs = 50;
// The file's time 0 is its first picture's capture, which comes after the start's answer has
// reached the page (a frame or two when quiet, more on a loaded machine): each moment may stand
// that much earlier in the file, and the file be that much shorter. Sound and picture agree
// with each other more closely than either with the page's clock.
constexpr double kMomentMs = 300;
constexpr double kLengthS = 0.25;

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

TEST_P(RecordingPageTime, ThePictureShowsEachMomentOfThePageAtItsTimeAndTheFileLastsAsAsked) {
    const auto r = record_among(GetParam());
    ASSERT_EQ(r.error, "") << r.client_log;
    SCOPED_TRACE(describe(r));
    EXPECT_NEAR(r.file_s, r.requested_s, kLengthS);
    ASSERT_GE(r.seconds.size(), 7u);
    for (const auto& s : r.seconds) {
        SCOPED_TRACE(s.second);
        EXPECT_LE(std::abs(s.picture_ms), kMomentMs) << "the picture of the page's own moment";
    }
}

TEST_P(RecordingPageTime, TheSoundIsWholeAndMeetsThePictureFromTheFirstSecondToTheLast) {
    const auto r = record_among(GetParam());
    ASSERT_EQ(r.error, "") << r.client_log;
    SCOPED_TRACE(describe(r));
    EXPECT_GE(r.beeps_sent, 14);
    EXPECT_TRUE(r.beeps_missing.empty()) << "no page sound is lost";
    EXPECT_TRUE(r.beeps_cut.empty()) << "nor silenced";
    EXPECT_NEAR(r.sound_s, r.file_s, 2 * kFrame);
    for (const auto& s : r.seconds) {
        SCOPED_TRACE(s.second);
        if (std::isnan(s.sound_ms)) continue;
        EXPECT_LE(std::abs(s.sound_ms), kMomentMs) << "the sound of the page's own moment";
        EXPECT_LE(std::abs(s.sound_ms - s.picture_ms), kAgreeMs) << "sound and picture agree";
    }
}

INSTANTIATE_TEST_SUITE_P(OtherWindows, RecordingPageTime, ::testing::Values(0, 12),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("EmptyDesktop")
                                                    : std::to_string(info.param) + "Windows";
                         });

}  // namespace
