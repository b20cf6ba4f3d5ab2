// Loopback capture against the private PulseAudio server that the test script starts: a null
// sink as the default output, with tones played into it by pacat.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "audio_capture/SystemAudioCapture.h"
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

// A sound server of the test's own, which the test can restart on the same socket, with two null
// sinks ("first" the default, and "second") and a sink "both" that plays on the two at once; the
// test's process and the capture use it while it lives.
class OwnSoundServer {
  public:
    OwnSoundServer() : socket_(dir_.path() + "/native") {
        if (const char* saved = std::getenv("PULSE_SERVER")) saved_ = saved;
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        start();
    }
    ~OwnSoundServer() {
        players_.clear();
        process_.reset();
        if (saved_)
            setenv("PULSE_SERVER", saved_->c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    }
    // Starts the server and waits until it answers.
    bool start() {
        process_ = std::make_unique<Subprocess>(
            std::vector<std::string>{
                "/usr/bin/pulseaudio", "-n", "--daemonize=no", "--system=false",
                "--exit-idle-time=-1", "--use-pid-file=no", "--high-priority=no", "--realtime=no",
                "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                "--load=module-null-sink sink_name=first rate=48000 channels=2",
                "--load=module-null-sink sink_name=second rate=48000 channels=2",
                "--load=module-combine-sink sink_name=both slaves=first,second rate=48000 "
                "channels=2"},
            std::vector<std::string>{"PULSE_RUNTIME_PATH=" + dir_.path(), "HOME=" + dir_.path()});
        return testing_support::wait_until([&] { return pactl("set-default-sink first"); },
                                           10000ms);
    }
    void kill() {
        players_.clear();
        process_->kill_now();
        process_.reset();
    }
    bool pactl(const std::string& args) {
        return std::system(("pactl " + args + " >/dev/null 2>&1").c_str()) == 0;
    }
    // A tone on `sink` for 30 s, until the server goes; `beeps`: only the first 100 ms of each
    // 500 ms.
    void play(const std::string& sink, double frequency_hz, bool beeps = false) {
        const std::string file = fmt::format("{}/tone-{}.raw", dir_.path(), frequency_hz);
        auto tone = testing_support::make_tone(frequency_hz, kAmplitude, 30 * 48000);
        for (std::size_t i = 0; beeps && i < tone.size(); ++i)
            if (i / 2 % 24000 >= 4800) tone[i] = 0;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(tone.data()),
                   static_cast<std::streamsize>(tone.size() * sizeof(std::int16_t)));
        players_.push_back(std::make_unique<Subprocess>(std::vector<std::string>{
            "/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
            "--channels=2", "--latency-msec=20", "--device=" + sink, file}));
    }

  private:
    TempDir dir_;
    std::string socket_;
    std::optional<std::string> saved_;
    std::unique_ptr<Subprocess> process_;
    std::vector<std::unique_ptr<Subprocess>> players_;
};

// A recording's system sound as its encoder reads it from the pipe, on a time line that starts
// when it is made.
class PipedSystemSound {
  public:
    PipedSystemSound() : timeline_(std::make_shared<app_lib::audio_capture::VideoTimeline>()) {
        origin_ = std::chrono::steady_clock::now();
        timeline_->claim_origin(origin_.time_since_epoch().count());
        auto started = app_lib::audio_capture::start_system_audio_capture(timeline_);
        EXPECT_TRUE(started.has_value()) << started.error().text;
        if (!started) return;
        capture_.emplace(std::move(*started));
        reader_ = std::thread([this, path = capture_->pipe_path()] {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            std::uint8_t buffer[65536];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
                bytes_.insert(bytes_.end(), buffer, buffer + n);
            close(fd);
        });
    }
    ~PipedSystemSound() { end(); }
    // Milliseconds from the time line's start to now.
    [[nodiscard]] double now_ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin_)
            .count();
    }
    [[nodiscard]] std::optional<std::string> lost() const {
        return capture_ ? capture_->lost_sound()->text() : std::nullopt;
    }
    // Ends the video now and answers the left channel of all the pipe carried.
    std::vector<double> end() {
        if (!reader_.joinable()) return {};
        timeline_->end_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        timeline_->ended = true;
        reader_.join();
        capture_.reset();
        return testing_support::channel_of(testing_support::samples_of(bytes_), 0);
    }

  private:
    app_lib::audio_capture::VideoTimelineRef timeline_;
    std::chrono::steady_clock::time_point origin_;
    std::optional<app_lib::audio_capture::SystemAudioCapture> capture_;
    std::vector<std::uint8_t> bytes_;
    std::thread reader_;
};

// Which 10 ms blocks of `x` hold the tone of `frequency_hz` (-1 for none).
std::vector<bool> blocks_with(const std::vector<double>& x, double frequency_hz) {
    std::vector<bool> with;
    for (std::size_t at = 0; at + 480 <= x.size(); at += 480) {
        const std::vector<double> block(x.begin() + static_cast<std::ptrdiff_t>(at),
                                        x.begin() + static_cast<std::ptrdiff_t>(at + 480));
        with.push_back(testing_support::tone_amplitude(block, frequency_hz) > kAmplitude / 3);
    }
    return with;
}

TEST(LoopbackRecovery, AfterTheDefaultOutputChangesTheSoundIsPlacedByItsTime) {
    // Beeps every 500 ms, played on both sinks at once by a stream that stays where it is while
    // the default output changes from the first to the second, and the server moves ours (the
    // first's monitor) to the second's monitor.
    OwnSoundServer server;
    server.play("both", 500, /*beeps=*/true);
    std::this_thread::sleep_for(500ms);
    PipedSystemSound sound;
    std::this_thread::sleep_for(3s);
    const double moved_ms = sound.now_ms();
    ASSERT_TRUE(server.pactl("set-default-sink second"));
    std::this_thread::sleep_for(4s);
    const auto lost = sound.lost();
    const double end_ms = sound.now_ms();
    const auto left = sound.end();

    // Each beep's start, and how far it is from the beat the beeps kept before the move.
    const auto with = blocks_with(left, 500);
    std::vector<double> onsets;
    for (std::size_t i = 10; i < with.size(); ++i)
        if (with[i] &&
            std::none_of(with.begin() + static_cast<std::ptrdiff_t>(i) - 10,
                         with.begin() + static_cast<std::ptrdiff_t>(i), [](bool b) { return b; }))
            onsets.push_back(10.0 * static_cast<double>(i));
    std::vector<double> phases;
    for (const double at : onsets)
        if (at < moved_ms - 100) phases.push_back(std::fmod(at, 500));
    ASSERT_GE(phases.size(), 3u) << "beeps before the move";
    std::sort(phases.begin(), phases.end());
    const double beat = phases[phases.size() / 2];
    std::string after;
    double worst = 0;
    int heard = 0;
    for (const double at : onsets) {
        if (at < moved_ms + 300) continue;
        const double off = std::remainder(at - beat, 500);
        after += fmt::format(" {:+.0f}", off);
        ++heard;
        if (std::abs(off) > std::abs(worst)) worst = off;
    }
    std::printf("moved at %.0f ms of %.0f; beeps after it off their beat by (ms):%s; lost: %s\n",
                moved_ms, end_ms, after.c_str(), lost.value_or("nothing").c_str());
    EXPECT_GE(heard, 5) << "the beeps go on after the move";
    // What the capture lost must not move what follows.
    EXPECT_LE(std::abs(worst), 20) << "the beeps keep their beat:" << after;
    if (lost) {
        EXPECT_NE(lost->find("устройство вывода сменилось"), std::string::npos) << *lost;
    }
}

TEST(LoopbackRecovery, AfterTheSoundServerRestartsTheSoundComesBackAtItsTimeAndTheLossIsReported) {
    OwnSoundServer server;
    server.play("first", 500);
    std::this_thread::sleep_for(500ms);
    PipedSystemSound sound;
    std::this_thread::sleep_for(2s);
    const double killed_ms = sound.now_ms();
    server.kill();
    std::this_thread::sleep_for(1500ms);
    const auto away = sound.lost();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server.start());
    server.play("first", 500);
    const double back_ms = sound.now_ms();
    std::this_thread::sleep_for(3500ms);
    const auto lost = sound.lost();
    const double end_ms = sound.now_ms();
    const auto left = sound.end();

    const auto with = blocks_with(left, 500);
    // The tone's last block before the kill, and its first once the server was surely gone (a
    // player starved by a busy machine leaves short gaps of its own).
    const auto gone = std::min(with.size(), static_cast<std::size_t>(killed_ms + 500) / 10);
    const auto before =
        with.rend() - std::find(with.rend() - static_cast<std::ptrdiff_t>(gone), with.rend(), true);
    const auto again =
        std::find(with.begin() + static_cast<std::ptrdiff_t>(gone), with.end(), true) -
        with.begin();
    const auto to = with.rend() - std::find(with.rbegin(), with.rend(), true);
    std::printf(
        "killed at %.0f ms, back at %.0f ms: the tone to %d ms, again from %d ms to %d "
        "ms of %.0f; lost: %s\n",
        killed_ms, back_ms, static_cast<int>(before * 10), static_cast<int>(again * 10),
        static_cast<int>(to * 10), end_ms, lost.value_or("nothing").c_str());
    ASSERT_LT(static_cast<std::size_t>(again), with.size()) << "the sound came back";
    EXPECT_GE(again * 10.0, back_ms - 20) << "at its own time, not early";
    EXPECT_LE(again * 10.0, back_ms + 2000) << "within 2 s of the server's return";
    EXPECT_GE(to * 10.0, end_ms - 200) << "and lasts to the end";
    ASSERT_TRUE(lost.has_value()) << "the loss is reported";
    EXPECT_NE(lost->find("звук системы потерян"), std::string::npos) << *lost;
    EXPECT_NE(lost->find("всего"), std::string::npos) << *lost;
    EXPECT_EQ(lost->find("ещё не вернулся"), std::string::npos) << *lost;
    ASSERT_TRUE(away.has_value()) << "while the server is away, too";
    EXPECT_NE(away->find("ещё не вернулся"), std::string::npos) << *away;
}

}  // namespace
