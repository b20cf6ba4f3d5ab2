/*
 * Simulates loopback audio capture for tests. One shared World, created once and locked by a
 * single mutex, holds the script, a log of calls and the set of live clients. The script says
 * which steps fail and how packets are paced. Every backend call logs its name through take_step
 * and can fail as scripted. Packets become due either when a test delivers them, or from the time
 * passed since start on the real or manual clock. wait_for_packet blocks on the world's condition
 * variable until a packet is due, and read_packet appends a 16-bit sine tone to the caller's
 * queue.
 */
#include "platform/fake/FakeLoopbackAudio.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>

namespace platform::fake {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

class FakeLoopback;

struct World {
    std::mutex mutex;  // guards everything below and the state of every FakeLoopback
    std::condition_variable changed;
    LoopbackScript script;
    nanoseconds manual_now{0};
    std::vector<std::string> calls;
    // The FakeLoopbacks alive now; deliver_loopback_packets hands packets to each of them.
    std::set<FakeLoopback*> clients;
    // Clients between a successful start and their stop or destruction.
    std::size_t running = 0;
    // Threads inside wait_for_packet at this moment, as waiting_loopback_readers reports.
    std::size_t waiting = 0;
};

// Never destroyed: a detached capture thread may still let go of its source while the
// process ends.
World& world() {
    static World* w = new World;
    return *w;
}

// World lock held: logs `call` and answers the failure scripted for `step`.
Result<void> take_step(LoopbackStep step, std::string call) {
    World& w = world();
    w.calls.push_back(std::move(call));
    // The call is logged before the check, and the scripted entry is not removed, so every later
    // call of the same step fails too.
    if (auto it = w.script.failures.find(step); it != w.script.failures.end())
        return fail(it->second);
    return {};
}

// For callers that do not hold the world lock yet; the mutex is not recursive, so code already
// under the lock must call take_step instead.
Result<void> step(LoopbackStep s, std::string call) {
    std::lock_guard guard(world().mutex);
    return take_step(s, std::move(call));
}

class FakeLoopback final : public LoopbackBackend {
  public:
    FakeLoopback() {
        std::lock_guard guard(world().mutex);
        world().clients.insert(this);
    }

    ~FakeLoopback() override {
        std::lock_guard guard(world().mutex);
        world().calls.push_back("release");
        world().clients.erase(this);
        // A client destroyed while running still leaves the running count correct.
        if (running_) --world().running;
    }

    Result<void> initialize() override { return step(LoopbackStep::Initialize, "initialize"); }
    Result<void> create_event() override { return step(LoopbackStep::CreateEvent, "create_event"); }
    Result<void> get_capture_service() override {
        return step(LoopbackStep::GetCaptureService, "get_capture_service");
    }

    Result<void> start() override {
        std::lock_guard guard(world().mutex);
        // On a scripted failure nothing changes: the client stays stopped and its counters keep
        // their values.
        if (auto r = take_step(LoopbackStep::Start, "start"); !r) return r;
        running_ = true;
        ++world().running;
        // Pacing restarts here: due counts periods from started_ against a fresh taken_, and
        // packets delivered before this start are dropped.
        started_ = now();
        taken_ = 0;
        pending_.clear();
        return {};
    }

    Result<void> stop() override {
        std::lock_guard guard(world().mutex);
        if (auto r = take_step(LoopbackStep::Stop, "stop"); !r) return r;
        running_ = false;
        --world().running;
        // deliver ignores a stopped client, so nothing queues again until the next start.
        pending_.clear();
        return {};
    }

    bool wait_for_packet(std::chrono::milliseconds limit) override {
        World& w = world();
        std::unique_lock lock(w.mutex);
        // Both deadlines are fixed once. In manual pacing the wait ends only when
        // advance_loopback_clock moves manual_now to limit or more past its value at entry.
        const auto real_deadline = Clock::now() + limit;
        const auto manual_deadline = w.manual_now + limit;
        ++w.waiting;
        // Undoes the increment of waiting on every return from the loop.
        struct Leave {
            std::size_t& waiting;
            ~Leave() { --waiting; }
        } leave{w.waiting};
        for (;;) {
            if (due() > 0) return true;
            if (w.script.pacing == LoopbackPacing::ManualClock) {
                if (w.manual_now >= manual_deadline) return false;
                // No timeout here: only a notify from an advance, a delivery, a script change or a
                // reset wakes this thread to re-check.
                w.changed.wait(lock);
                continue;
            }
            auto wake = real_deadline;
            if (Clock::now() >= wake) return false;
            // Under real-clock pacing it wakes when the next packet falls due, at started_ +
            // period * (taken_ + 1). With a 10 ms period and 2 packets taken, that is 30 ms after
            // start.
            if (w.script.pacing == LoopbackPacing::RealClock && running_)
                wake = std::min(wake, Clock::time_point(started_ + period() * (taken_ + 1)));
            w.changed.wait_until(lock, wake);
        }
    }

    Result<LoopbackPacket> read_packet(std::vector<std::uint8_t>& queue) override {
        World& w = world();
        std::lock_guard guard(w.mutex);
        // A scripted read failure is not logged and takes no packet, so the packet stays due.
        if (auto it = w.script.failures.find(LoopbackStep::Read); it != w.script.failures.end())
            return fail(it->second);
        // With nothing due, a default packet is returned rather than an error.
        if (due() == 0) return LoopbackPacket{};
        LoopbackPacket packet;
        if (w.script.pacing == LoopbackPacing::OnDemand) {
            packet.discontinuity = pending_.front() == PacketMark::Discontinuity;
            pending_.pop_front();
        } else {
            ++taken_;
        }
        packet.frames = w.script.packet_frames;
        packet.silent = true;
        // Peak sample value: an amplitude of 0.5 gives peaks of 16384, since 16383.5 rounds away
        // from zero.
        const double scale = w.script.amplitude * 32767.0;
        const double step = 2.0 * std::numbers::pi * w.script.frequency_hz / kLoopbackSampleRate;
        for (std::uint32_t i = 0; i < packet.frames; ++i) {
            // The phase counts from frames_, which start never resets, so the tone runs on without
            // a jump across packets and restarts.
            double phase = step * static_cast<double>(frames_ + i);
            auto sample = static_cast<std::int16_t>(std::lround(scale * std::sin(phase)));
            // silent stays true only when every rounded sample is 0, as with amplitude 0.
            if (sample != 0) packet.silent = false;
            // Each sample is written little-endian and copied to every channel. -1 becomes the
            // bytes 0xFF 0xFF in each channel.
            auto bits = static_cast<std::uint16_t>(sample);
            for (std::uint32_t channel = 0; channel < kLoopbackChannels; ++channel) {
                queue.push_back(static_cast<std::uint8_t>(bits & 0xFF));
                queue.push_back(static_cast<std::uint8_t>(bits >> 8));
            }
        }
        frames_ += packet.frames;
        return packet;
    }

    // World lock held.
    void deliver(std::size_t count, PacketMark mark) {
        // Only running clients queue: count copies of mark go to the back.
        if (running_) pending_.insert(pending_.end(), count, mark);
    }

  private:
    // World lock held: the time on the clock that paces packets.
    static nanoseconds now() {
        // started_ is taken from this same function, so due compares times in the same units.
        if (world().script.pacing == LoopbackPacing::ManualClock) return world().manual_now;
        return Clock::now().time_since_epoch();
    }
    static nanoseconds period() {
        // The length of one packet in nanoseconds, truncated. For example, 441 frames at a rate of
        // 44100 give 10,000,000 ns.
        return nanoseconds(std::int64_t{1'000'000'000} * world().script.packet_frames /
                           kLoopbackSampleRate);
    }
    // World lock held: packets that wait to be read.
    std::uint64_t due() const {
        if (!running_) return 0;
        if (world().script.pacing == LoopbackPacing::OnDemand) return pending_.size();
        auto elapsed = now() - started_;
        // Negative when the pacing clock now reads earlier than at start, as after a reset sets
        // manual_now back to 0.
        if (elapsed.count() < 0) return 0;
        // Whole periods passed: 35 ms at a 10 ms period gives 3 produced; with 1 taken, 2 are due.
        auto produced = static_cast<std::uint64_t>(elapsed / period());
        return produced > taken_ ? produced - taken_ : 0;
    }

    // Under the world lock:
    bool running_ = false;
    // now() at the last successful start, in the pacing clock's units.
    nanoseconds started_{0};
    std::uint64_t taken_ = 0;         // packets read since start (clock pacing)
    std::uint64_t frames_ = 0;        // frames produced so far: the tone's phase
    std::deque<PacketMark> pending_;  // delivered packets not read yet (on-demand pacing)
};

class FakeDevice final : public AudioDevice {
  public:
    Result<LoopbackClient> activate_loopback() override {
        if (auto r = step(LoopbackStep::Activate, "activate_loopback"); !r)
            return tl::unexpected(r.error());
        // Each successful activation creates a new client, which registers itself in the world.
        return LoopbackClient(std::make_unique<FakeLoopback>());
    }
};

}  // namespace

void set_loopback_script(LoopbackScript script) {
    std::lock_guard guard(world().mutex);
    world().script = std::move(script);
    // Waiters wake and re-check against the new pacing and packet size.
    world().changed.notify_all();
}

void reset_loopback_for_testing() {
    std::lock_guard guard(world().mutex);
    // Only the script, the manual clock and the log are reset; live clients, running and waiting
    // keep their counts.
    world().script = LoopbackScript{};
    world().manual_now = nanoseconds{0};
    world().calls.clear();
    world().changed.notify_all();
}

void advance_loopback_clock(std::chrono::nanoseconds by) {
    std::lock_guard guard(world().mutex);
    world().manual_now += by;
    world().changed.notify_all();
}

void deliver_loopback_packets(std::size_t count, PacketMark mark) {
    std::lock_guard guard(world().mutex);
    // Each live client is offered the packets; stopped ones drop them.
    for (FakeLoopback* client : world().clients) client->deliver(count, mark);
    world().changed.notify_all();
}

std::vector<std::string> loopback_calls() {
    std::lock_guard guard(world().mutex);
    return world().calls;
}

std::size_t live_loopback_clients() {
    std::lock_guard guard(world().mutex);
    return world().clients.size();
}

std::size_t running_loopback_clients() {
    std::lock_guard guard(world().mutex);
    return world().running;
}

std::size_t waiting_loopback_readers() {
    std::lock_guard guard(world().mutex);
    return world().waiting;
}

}  // namespace platform::fake

namespace platform {

Result<void> init_audio_thread() {
    return fake::step(fake::LoopbackStep::InitThread, "init_audio_thread");
}

Result<std::unique_ptr<AudioDevice>> default_render_device() {
    if (auto r = fake::step(fake::LoopbackStep::GetDevice, "default_render_device"); !r)
        return tl::unexpected(r.error());
    return std::unique_ptr<AudioDevice>(std::make_unique<fake::FakeDevice>());
}

Result<LoopbackClient> activate_process_loopback(std::uint32_t pid) {
    // The pid goes into the logged name so a test can see which process was asked for.
    auto call = "activate_process_loopback(" + std::to_string(pid) + ")";
    // Shares the Activate step with activate_loopback, so one scripted failure fails both.
    if (auto r = fake::step(fake::LoopbackStep::Activate, call); !r)
        return tl::unexpected(r.error());
    return LoopbackClient(std::make_unique<fake::FakeLoopback>());
}

Result<void> check_loopback_process(std::uint32_t pid) {
    std::lock_guard guard(fake::world().mutex);
    fake::world().calls.push_back("check_loopback_process(" + std::to_string(pid) + ")");
    // Answers only from the script's exited_processes; the failures map plays no part here.
    if (fake::world().script.exited_processes.contains(pid))
        return fail("process " + std::to_string(pid) + " has exited");
    return {};
}

}  // namespace platform
