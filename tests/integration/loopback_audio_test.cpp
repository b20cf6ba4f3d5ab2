// Loopback capture against the private PulseAudio server that the test script starts: a null
// sink as the default output, with tones played into it by pacat.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/LoopbackAudio.h"
#include "support/Pcm.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using platform::LoopbackClient;
using testing_support::Subprocess;
using testing_support::TempDir;

constexpr double kAmplitude = 0.5;
constexpr std::size_t kBlock = 4800;  // 100 ms: a whole number of periods of every tone used

// The tone's amplitude in most 100 ms blocks: a player starved by a busy machine leaves gaps
// that should not fail the test.
double level_of(const std::vector<double>& x, double frequency_hz) {
    return testing_support::block_median(
        x, kBlock, [&](const auto& b) { return testing_support::tone_amplitude(b, frequency_hz); });
}

struct Captured {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> packet_frames;
};

class LoopbackAudio : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "no sound server: scripts/test starts one";
    }

    // Plays a tone of `frequency_hz` for 20 s into the default sink. With `wrapper`, pacat runs
    // as a child of a shell after `delay_s` seconds, and the shell is the process returned.
    std::unique_ptr<Subprocess> play(double frequency_hz, bool wrapper = false,
                                     double delay_s = 0) {
        std::string file =
            dir_.path() + "/tone-" + std::to_string(static_cast<int>(frequency_hz)) + ".raw";
        auto tone = testing_support::make_tone(frequency_hz, kAmplitude, 20 * 48000);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(tone.data()),
                   static_cast<std::streamsize>(tone.size() * sizeof(std::int16_t)));
        std::string pacat =
            "/usr/bin/pacat --playback --raw --format=s16le --rate=48000 --channels=2 "
            "--latency-msec=20 " +
            file;
        if (!wrapper) {
            return std::make_unique<Subprocess>(std::vector<std::string>{
                "/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                "--channels=2", "--latency-msec=100", file});
        }
        // The trailing command keeps the shell from replacing itself with pacat.
        return std::make_unique<Subprocess>(std::vector<std::string>{
            "/bin/sh", "-c", "sleep " + std::to_string(delay_s) + "; " + pacat + "; true"});
    }

    static void prepare(LoopbackClient& client) {
        ASSERT_TRUE(platform::init_audio_thread().has_value());
        for (auto step : {&LoopbackClient::initialize, &LoopbackClient::create_event,
                          &LoopbackClient::get_capture_service}) {
            auto r = (client.*step)();
            ASSERT_TRUE(r.has_value()) << r.error().text;
        }
    }

    static LoopbackClient system_client() {
        auto device = platform::default_render_device();
        EXPECT_TRUE(device.has_value()) << device.error().text;
        auto client = (*device)->activate_loopback();
        EXPECT_TRUE(client.has_value()) << client.error().text;
        return std::move(*client);
    }

    // Reads packets until `frames` frames have come from the first packet with sound on, or
    // `limit` has passed; checks each packet's size against its frame count. An idle null sink
    // sleeps in blocks of up to 2 s, so the first sound may take that long.
    static Captured capture_sound(LoopbackClient& client, std::size_t frames,
                                  std::chrono::milliseconds limit = 6000ms) {
        Captured c;
        auto end = std::chrono::steady_clock::now() + limit;
        while (c.bytes.size() < frames * platform::kLoopbackBytesPerFrame &&
               std::chrono::steady_clock::now() < end) {
            if (!client.wait_for_packet(100ms)) continue;
            std::vector<std::uint8_t> bytes;
            auto packet = client.read_packet(bytes);
            EXPECT_TRUE(packet.has_value()) << packet.error().text;
            if (!packet || packet->frames == 0) continue;
            EXPECT_EQ(bytes.size(), packet->frames * platform::kLoopbackBytesPerFrame);
            if (c.bytes.empty() && packet->silent) continue;
            c.bytes.insert(c.bytes.end(), bytes.begin(), bytes.end());
            c.packet_frames.push_back(packet->frames);
        }
        return c;
    }

    static std::vector<double> left_of(const Captured& c) {
        return testing_support::channel_of(testing_support::samples_of(c.bytes), 0);
    }

    TempDir dir_;
};

TEST_F(LoopbackAudio, SystemCaptureCarriesTheToneThatTheDefaultSinkPlays) {
    auto player = play(1000);
    LoopbackClient client = system_client();
    prepare(client);
    ASSERT_TRUE(client.start().has_value());
    Captured c = capture_sound(client, 48000);
    ASSERT_TRUE(client.stop().has_value());

    auto samples = testing_support::samples_of(c.bytes);
    auto heard = testing_support::channel_of(samples, 0);
    ASSERT_GE(heard.size(), 48000u) << player->stderr_text();
    EXPECT_EQ(heard, testing_support::channel_of(samples, 1));
    EXPECT_NEAR(testing_support::block_median(
                    heard, kBlock,
                    [](const auto& b) { return testing_support::zero_crossing_frequency(b); }),
                1000, 5);
    EXPECT_NEAR(level_of(heard, 1000), kAmplitude, 0.05);
    // Once flowing, packets are small, as device periods are.
    std::sort(c.packet_frames.begin(), c.packet_frames.end());
    EXPECT_LE(c.packet_frames[c.packet_frames.size() / 2], 4800u);
}

TEST_F(LoopbackAudio, NothingIsCapturedBeforeStartOrAfterStopAndAStoppedCaptureStartsAgain) {
    auto player = play(440);
    LoopbackClient client = system_client();
    prepare(client);
    EXPECT_FALSE(client.wait_for_packet(300ms));
    ASSERT_TRUE(client.start().has_value());
    EXPECT_TRUE(client.wait_for_packet(5000ms));
    ASSERT_TRUE(client.stop().has_value());
    EXPECT_FALSE(client.wait_for_packet(300ms));
    ASSERT_TRUE(client.start().has_value());
    Captured c = capture_sound(client, 24000);
    EXPECT_NEAR(level_of(left_of(c), 440), kAmplitude, 0.05);
    // Destroyed while running: the stream ends without a stop.
}

TEST_F(LoopbackAudio, LosingTheSoundServerFailsOneReadAndLaterWaitsEndAtTheirLimit) {
    // A server of this test's own, so that it can go away mid-capture.
    TempDir server_dir;
    std::string socket = server_dir.path() + "/native";
    Subprocess server(
        {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
         "--use-pid-file=no", "--high-priority=no", "--realtime=no",
         "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
         "--load=module-null-sink sink_name=doomed_sink rate=48000 channels=2"},
        {"PULSE_RUNTIME_PATH=" + server_dir.path(), "HOME=" + server_dir.path()});
    std::string saved = std::getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    std::optional<LoopbackClient> client;
    if (testing_support::wait_until([&] { return access(socket.c_str(), F_OK) == 0; }, 10000ms)) {
        if (auto device = platform::default_render_device()) {
            if (auto activated = (*device)->activate_loopback())
                client.emplace(std::move(*activated));
        }
    }
    setenv("PULSE_SERVER", saved.c_str(), 1);
    ASSERT_TRUE(client.has_value()) << server.stderr_text();
    prepare(*client);
    ASSERT_TRUE(client->start().has_value());
    ASSERT_TRUE(client->wait_for_packet(5000ms));

    server.kill_now();
    std::optional<platform::Error> failure;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!failure && std::chrono::steady_clock::now() < end) {
        if (!client->wait_for_packet(100ms)) continue;
        std::vector<std::uint8_t> bytes;
        if (auto packet = client->read_packet(bytes); !packet) failure = packet.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, "recording of doomed_sink.monitor ended: Connection terminated");
    EXPECT_FALSE(client->wait_for_packet(200ms));
    EXPECT_FALSE(client->stop().has_value());  // the stream is gone; the answer comes at once
}

TEST_F(LoopbackAudio, ProcessCaptureHearsThatProcessTreeAndNotAnother) {
    auto direct = play(440);
    auto wrapped = play(1000, /*wrapper=*/true);  // pacat runs as the shell's child

    auto run = [&](std::uint32_t pid) {
        EXPECT_TRUE(platform::check_loopback_process(pid).has_value());
        auto client = platform::activate_process_loopback(pid);
        EXPECT_TRUE(client.has_value()) << client.error().text;
        prepare(*client);
        EXPECT_TRUE(client->start().has_value());
        return left_of(capture_sound(*client, 48000));
    };
    auto of_direct = run(static_cast<std::uint32_t>(direct->pid()));
    EXPECT_NEAR(level_of(of_direct, 440), kAmplitude, 0.05);
    EXPECT_LT(level_of(of_direct, 1000), 0.01);

    auto of_wrapped = run(static_cast<std::uint32_t>(wrapped->pid()));
    EXPECT_NEAR(level_of(of_wrapped, 1000), kAmplitude, 0.05);
    EXPECT_LT(level_of(of_wrapped, 440), 0.01);
}

TEST_F(LoopbackAudio, ProcessCaptureTakesUpStreamsThatStartAfterIt) {
    auto late = play(660, /*wrapper=*/true, /*delay_s=*/0.7);
    auto client = platform::activate_process_loopback(static_cast<std::uint32_t>(late->pid()));
    ASSERT_TRUE(client.has_value()) << client.error().text;
    prepare(*client);
    ASSERT_TRUE(client->start().has_value());
    Captured c = capture_sound(*client, 24000);
    EXPECT_NEAR(level_of(left_of(c), 660), kAmplitude, 0.05);
}

TEST_F(LoopbackAudio, WithoutASoundServerBothSourcesFailNamingTheConnection) {
    std::string saved = std::getenv("PULSE_SERVER");
    std::string missing = "unix:" + dir_.path() + "/no-server";
    setenv("PULSE_SERVER", missing.c_str(), 1);
    auto device = platform::default_render_device();
    auto process = platform::activate_process_loopback(static_cast<std::uint32_t>(getpid()));
    setenv("PULSE_SERVER", saved.c_str(), 1);

    const std::string expected = "pa_context_connect(" + missing + "): Connection refused";
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().text, expected);
    ASSERT_FALSE(process.has_value());
    EXPECT_EQ(process.error().text, expected);
}

TEST_F(LoopbackAudio, TheProcessCheckFailsForAProcessThatHasEnded) {
    EXPECT_TRUE(platform::check_loopback_process(static_cast<std::uint32_t>(getpid())).has_value());

    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Until it is reaped, the ended child is a zombie.
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return !platform::check_loopback_process(static_cast<std::uint32_t>(child)); },
        5000ms));
    auto zombie = platform::check_loopback_process(static_cast<std::uint32_t>(child));
    EXPECT_EQ(zombie.error().text, "process " + std::to_string(child) + " has exited");
    waitpid(child, nullptr, 0);
    auto gone = platform::check_loopback_process(static_cast<std::uint32_t>(child));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text,
              "open(/proc/" + std::to_string(child) + "/stat): No such file or directory");
}

}  // namespace
