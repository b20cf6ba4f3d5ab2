// The loopback client's order of calls, and the fake back end's scripted sound and failures
// that the capture features are tested against.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/LoopbackAudio.h"
#include "platform/fake/FakeLoopbackAudio.h"
#include "support/Pcm.h"

namespace {

using namespace std::chrono_literals;
using platform::LoopbackClient;
using platform::fake::LoopbackPacing;
using platform::fake::LoopbackScript;
using platform::fake::LoopbackStep;

// Tests the loopback capture client against a fake back end whose sound, pacing and failures come
// from a script that tests install. make_call gives every client method the same void-result
// shape, and the fixture builds clients advanced by a given number of setup steps in the fixed
// order initialize, create_event, get_capture_service, start. The fake keeps global state,
// including the script, a log of back-end calls and counters of live, running and waiting clients.
// The fixture resets that state before and after each test, and a test that loops over cases
// resets it itself. Tests check results and error texts, and compare the call log to show which
// calls reached the back end.
enum class Call { Initialize, CreateEvent, GetService, Start, Read, Stop };

// Runs one client method chosen by `call` and reduces its result to success or the method's error,
// so that tables of calls can be tested alike.
platform::Result<void> make_call(LoopbackClient& c, Call call) {
    // Only Read uses this buffer, and its packet bytes are thrown away with it.
    std::vector<std::uint8_t> bytes;
    switch (call) {
        case Call::Initialize:
            return c.initialize();
        case Call::CreateEvent:
            return c.create_event();
        case Call::GetService:
            return c.get_capture_service();
        case Call::Start:
            return c.start();
        case Call::Stop:
            return c.stop();
        case Call::Read: {
            auto r = c.read_packet(bytes);
            // The packet result carries a value, so its error is rewrapped to fit the void result
            // type.
            if (!r) return tl::unexpected(r.error());
            return {};
        }
    }
    // Reached only if `call` holds a value outside the listed enumerators, and then reports
    // success.
    return {};
}

// Resetting on both sides keeps one test's script, call log and counters from reaching the next.
class FakeLoopbackAudio : public ::testing::Test {
  protected:
    void SetUp() override { platform::fake::reset_loopback_for_testing(); }
    void TearDown() override { platform::fake::reset_loopback_for_testing(); }

    // Gets the default render device and activates a loopback client on it, recording a test
    // failure if either step fails.
    static LoopbackClient system_client() {
        auto device = platform::default_render_device();
        EXPECT_TRUE(device.has_value());
        auto client = (*device)->activate_loopback();
        EXPECT_TRUE(client.has_value());
        return std::move(*client);
    }

    // A client taken through the first `steps` steps: 0 activated ... 3 ready, 4 running.
    static LoopbackClient client_after(int steps) {
        // For example, `client_after(3)` runs Initialize, CreateEvent and GetService, leaving a
        // ready client that is not started.
        LoopbackClient c = system_client();
        const Call order[] = {Call::Initialize, Call::CreateEvent, Call::GetService, Call::Start};
        for (int i = 0; i < steps; ++i) {
            EXPECT_TRUE(make_call(c, order[i]).has_value());
        }
        return c;
    }

    // True once a reader is blocked in wait_for_packet (within a generous limit).
    static bool reader_waits() {
        // The deadline is in real time, not on the fake's manual clock, and the count is polled
        // every millisecond.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (platform::fake::waiting_loopback_readers() == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Only frequency, amplitude and pacing are set, so the script has no scripted failures or
    // exited processes.
    static void set_script(double frequency, double amplitude, LoopbackPacing pacing) {
        LoopbackScript script;
        script.frequency_hz = frequency;
        script.amplitude = amplitude;
        script.pacing = pacing;
        platform::fake::set_loopback_script(script);
    }
};

// The call log must not grow, so each order check rejects the call before anything is logged in
// the back end.
TEST_F(FakeLoopbackAudio, CallsOutOfOrderFailNamingTheCallAndReachNoBackEnd) {
    struct Case {
        int steps;
        Call call;
        const char* text;
    };
    // Start and Read name get_capture_service as the missing step even when initialize has not
    // run, while Stop names initialize.
    const Case cases[] = {
        {0, Call::CreateEvent, "loopback capture: create_event() called before initialize()"},
        {0, Call::GetService, "loopback capture: get_capture_service() called before initialize()"},
        {0, Call::Start, "loopback capture: start() called before get_capture_service()"},
        {0, Call::Read, "loopback capture: read_packet() called before get_capture_service()"},
        {0, Call::Stop, "loopback capture: stop() called before initialize()"},
        {1, Call::Initialize, "loopback capture: initialize() called twice"},
        {1, Call::GetService,
         "loopback capture: get_capture_service() called before create_event()"},
        {2, Call::Start, "loopback capture: start() called before get_capture_service()"},
        {2, Call::CreateEvent, "loopback capture: create_event() called twice"},
        {3, Call::GetService, "loopback capture: get_capture_service() called twice"},
        {4, Call::Start, "loopback capture: start() called while running"},
    };
    // The log is not reset between cases, so the count is taken after each fresh client's own
    // setup calls have been logged.
    for (const auto& c : cases) {
        LoopbackClient client = client_after(c.steps);
        auto calls_before = platform::fake::loopback_calls().size();
        auto r = make_call(client, c.call);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(platform::fake::loopback_calls().size(), calls_before) << c.text;
    }
}

// Traced: a stop before any start does nothing, then start runs, stop runs, the repeated stop does
// nothing and start runs again. That gives one logged stop, two logged starts and one running
// client.
TEST_F(FakeLoopbackAudio, StopWhenNotRunningIsANoOpAndAStoppedClientStartsAgain) {
    LoopbackClient client = client_after(3);
    EXPECT_TRUE(client.stop().has_value());
    EXPECT_TRUE(client.start().has_value());
    EXPECT_TRUE(client.stop().has_value());
    EXPECT_TRUE(client.stop().has_value());
    EXPECT_TRUE(client.start().has_value());
    EXPECT_EQ(platform::fake::running_loopback_clients(), 1u);
    auto calls = platform::fake::loopback_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 2);
}

// Each case scripts a failure at a single step, with text naming the call the log should end on,
// then runs the whole capture sequence.
TEST_F(FakeLoopbackAudio, AScriptedFailureEndsTheRunAtItsStepWithItsTextAndTheStepCanBeRetried) {
    struct Case {
        LoopbackStep step;
        const char* call;  // the logged call that failed
    };
    const Case cases[] = {
        {LoopbackStep::InitThread, "init_audio_thread"},
        {LoopbackStep::GetDevice, "default_render_device"},
        {LoopbackStep::Activate, "activate_loopback"},
        {LoopbackStep::Initialize, "initialize"},
        {LoopbackStep::CreateEvent, "create_event"},
        {LoopbackStep::GetCaptureService, "get_capture_service"},
        {LoopbackStep::Start, "start"},
        {LoopbackStep::Read, "start"},  // reads are not logged: the last call is start
        {LoopbackStep::Stop, "stop"},
    };
    // The fixture resets only per test, so each case clears the previous case's log, script and
    // clients here.
    for (const auto& c : cases) {
        platform::fake::reset_loopback_for_testing();
        LoopbackScript script;
        // With OnDemand pacing, packets appear only when the test delivers them.
        script.pacing = LoopbackPacing::OnDemand;
        script.failures[c.step] = std::string("device gone (") + c.call + ")";
        platform::fake::set_loopback_script(script);

        // The steps in the order a capture thread takes them; the first error ends the run.
        std::optional<LoopbackClient> client;
        // Takes the steps in the same order as the table below and returns the first error.
        auto run = [&]() -> platform::Result<void> {
            if (auto r = platform::init_audio_thread(); !r) return r;
            auto device = platform::default_render_device();
            if (!device) return tl::unexpected(device.error());
            auto activated = (*device)->activate_loopback();
            if (!activated) return tl::unexpected(activated.error());
            client.emplace(std::move(*activated));
            for (Call call : {Call::Initialize, Call::CreateEvent, Call::GetService, Call::Start}) {
                if (auto r = make_call(*client, call); !r) return r;
            }
            // One packet is queued so that Read has data, and a scripted Read failure still fails
            // it.
            platform::fake::deliver_loopback_packets(1);
            if (auto r = make_call(*client, Call::Read); !r) return r;
            return make_call(*client, Call::Stop);
        };
        auto r = run();
        ASSERT_FALSE(r.has_value()) << c.call;
        EXPECT_EQ(r.error().text, std::string("device gone (") + c.call + ")");
        // Unlike out-of-order calls, a call that fails in the back end is logged before it fails.
        EXPECT_EQ(platform::fake::loopback_calls().back(), c.call);

        // A client exists only when activation succeeded, so failures at InitThread, GetDevice or
        // Activate have nothing to retry. Read has no entry in the retry map.
        if (client && c.step != LoopbackStep::Read) {  // a failed step left the state as it was
            script.failures.clear();
            platform::fake::set_loopback_script(script);
            // Maps each step that can be retried on a live client to the call that repeats it.
            const std::map<LoopbackStep, Call> retry = {
                {LoopbackStep::Initialize, Call::Initialize},
                {LoopbackStep::CreateEvent, Call::CreateEvent},
                {LoopbackStep::GetCaptureService, Call::GetService},
                {LoopbackStep::Start, Call::Start},
                {LoopbackStep::Stop, Call::Stop}};
            EXPECT_TRUE(make_call(*client, retry.at(c.step)).has_value()) << c.call;
        }
    }
}

// The packet size and the one-second claim imply 48000 frames per second. One hundred packets of
// 480 frames each give 48000 frames.
TEST_F(FakeLoopbackAudio, PacketsCarryTheScriptedToneOnBothChannelsWithoutBreaks) {
    set_script(1000, 0.25, LoopbackPacing::OnDemand);
    LoopbackClient client = client_after(4);
    platform::fake::deliver_loopback_packets(100);  // one second
    std::vector<std::uint8_t> bytes;
    int packets = 0;
    // A zero wait only polls, so the loop ends as soon as the queue is empty.
    while (client.wait_for_packet(0ms)) {
        auto packet = client.read_packet(bytes);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->frames, 480u);
        EXPECT_FALSE(packet->silent);
        EXPECT_FALSE(packet->discontinuity);
        ++packets;
    }
    EXPECT_EQ(packets, 100);
    // Reads append to `bytes` rather than replacing it, so it holds all 48000 frames at 4 bytes
    // per frame.
    ASSERT_EQ(bytes.size(), 48000u * 4);
    auto samples = testing_support::samples_of(bytes);
    auto left = testing_support::channel_of(samples, 0);
    // The scripted tone is written the same on both channels.
    EXPECT_EQ(left, testing_support::channel_of(samples, 1));
    EXPECT_NEAR(testing_support::zero_crossing_frequency(left), 1000, 1);
    EXPECT_NEAR(testing_support::tone_amplitude(left, 1000), 0.25, 0.01);
    // Reading from an empty queue succeeds with zero frames rather than failing.
    auto empty = client.read_packet(bytes);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->frames, 0u);
}

// Amplitude 0 makes the delivered packets silent, and the second one is also marked as a
// discontinuity.
TEST_F(FakeLoopbackAudio, DeliveredPacketsCanBeSilentOrMarkedAsADiscontinuity) {
    set_script(440, 0, LoopbackPacing::OnDemand);
    LoopbackClient client = client_after(4);
    platform::fake::deliver_loopback_packets(1);
    platform::fake::deliver_loopback_packets(1, platform::fake::PacketMark::Discontinuity);
    std::vector<std::uint8_t> bytes;
    auto first = client.read_packet(bytes);
    auto second = client.read_packet(bytes);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->silent);
    EXPECT_FALSE(first->discontinuity);
    EXPECT_TRUE(second->discontinuity);
    // Both packets are appended, giving 2 × 480 × 4 = 3840 zero bytes.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(2 * 480 * 4, 0));
}

TEST_F(FakeLoopbackAudio, TheManualClockPacesPacketsAndEndsWaitsAtTheirLimit) {
    set_script(440, 0.5, LoopbackPacing::ManualClock);
    // The client is ready but not started, so no packets are produced yet.
    LoopbackClient client = client_after(3);

    // Not started: nothing comes, and the wait lasts exactly its limit on the manual clock.
    auto idle = std::async(std::launch::async, [&] { return client.wait_for_packet(1000ms); });
    ASSERT_TRUE(reader_waits());
    platform::fake::advance_loopback_clock(999ms);
    // The 20 ms real-time wait shows that the reader is still blocked after 999 ms on the manual
    // clock. The final millisecond ends the wait with false.
    EXPECT_EQ(idle.wait_for(20ms), std::future_status::timeout);
    platform::fake::advance_loopback_clock(1ms);
    EXPECT_FALSE(idle.get());

    ASSERT_TRUE(client.start().has_value());
    auto first = std::async(std::launch::async, [&] { return client.wait_for_packet(1000ms); });
    ASSERT_TRUE(reader_waits());
    // After start, the first packet is due 10 ms later on the manual clock: 9 ms is not enough and
    // the tenth millisecond releases the reader.
    platform::fake::advance_loopback_clock(9ms);
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
    platform::fake::advance_loopback_clock(1ms);
    EXPECT_TRUE(first.get());

    // The first packet was only waited for, not read, so the drain loop below reads all ten
    // packets from 10 + 90 = 100 ms.
    platform::fake::advance_loopback_clock(90ms);  // 100 ms since start: ten packets in all
    std::vector<std::uint8_t> bytes;
    int packets = 0;
    while (client.wait_for_packet(0ms)) {
        ASSERT_TRUE(client.read_packet(bytes).has_value());
        ++packets;
    }
    EXPECT_EQ(packets, 10);
}

TEST_F(FakeLoopbackAudio, ProcessSourcesAreLoggedWithTheirPidAndExitedProcessesFailTheCheck) {
    LoopbackScript script;
    // Marks process 42 as exited, so the check for it fails while any other pid passes.
    script.exited_processes = {42};
    platform::fake::set_loopback_script(script);
    auto gone = platform::check_loopback_process(42);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text, "process 42 has exited");
    EXPECT_TRUE(platform::check_loopback_process(43).has_value());
    {
        // The client lives only inside this block. Destroying it drops the live count to zero and
        // logs "release".
        auto client = platform::activate_process_loopback(43);
        ASSERT_TRUE(client.has_value());
        EXPECT_EQ(platform::fake::live_loopback_clients(), 1u);
    }
    EXPECT_EQ(platform::fake::live_loopback_clients(), 0u);
    // Checks and activation are logged with their pid, and the release follows them in order.
    EXPECT_EQ(platform::fake::loopback_calls(),
              (std::vector<std::string>{"check_loopback_process(42)", "check_loopback_process(43)",
                                        "activate_process_loopback(43)", "release"}));
}

}  // namespace
