#include <gtest/gtest.h>

#include <vector>

#include "platform/PcmMixer.h"

namespace {

using platform::PcmMixer;
using Samples = std::vector<std::int16_t>;

// Mono keeps the cases short; the mixer works on whole frames of any width.
constexpr std::uint64_t kLag = 4;

TEST(PcmMixer, OneInputPassesThroughAsItArrives) {
    PcmMixer mixer(1, kLag);
    mixer.write(1, Samples{1, 2, 3});
    EXPECT_EQ(mixer.take_ready(), (Samples{1, 2, 3}));
    EXPECT_TRUE(mixer.take_ready().empty());
    mixer.write(1, Samples{4});
    EXPECT_EQ(mixer.take_ready(), (Samples{4}));
}

TEST(PcmMixer, InputsAreSummedOnlyAsFarAsTheSlowestHasReachedAndClipped) {
    PcmMixer mixer(2, kLag);
    mixer.write(1, Samples{100, -100, 30000, -30000, 5, 5});
    mixer.write(2, Samples{1, 1});
    EXPECT_EQ(mixer.take_ready(), (Samples{101, -99}));
    mixer.write(2, Samples{30000, -30000, 1, 1, 7, 7});
    EXPECT_EQ(mixer.take_ready(), (Samples{32767, -32768, 6, 6}));
    mixer.write(1, Samples{0, 0});
    EXPECT_EQ(mixer.take_ready(), (Samples{7, 7}));
}

TEST(PcmMixer, AnInputThatFallsTooFarBehindOrLeavesStopsHoldingTheMixBack) {
    PcmMixer mixer(1, kLag);
    mixer.write(1, Samples{1});
    mixer.write(2, Samples{1});
    EXPECT_EQ(mixer.take_ready(), (Samples{2}));
    mixer.write(1, Samples{1, 1, 1, 1, 1, 1});       // input 2 is silent from here on
    EXPECT_EQ(mixer.take_ready(), (Samples{1, 1}));  // all but the last kLag frames
    mixer.leave(2);
    EXPECT_EQ(mixer.take_ready(), (Samples{1, 1, 1, 1}));
    // Coming back, input 2 joins where the mix stands now, not where it left off.
    mixer.write(2, Samples{5});
    mixer.write(1, Samples{1});
    EXPECT_EQ(mixer.take_ready(), (Samples{6}));
}

TEST(PcmMixer, WhatAnInputWroteBeforeLeavingIsStillMixed) {
    PcmMixer mixer(1, kLag);
    mixer.write(1, Samples{1, 1, 1});
    mixer.write(2, Samples{2});
    EXPECT_EQ(mixer.take_ready(), (Samples{3}));
    mixer.leave(1);
    EXPECT_TRUE(mixer.take_ready().empty());  // input 2 has not got that far yet
    mixer.write(2, Samples{2, 2});
    EXPECT_EQ(mixer.take_ready(), (Samples{3, 3}));
}

}  // namespace
