// The loopback audio of the fake desktop. Every source plays a scripted sine tone, the same on
// both channels, in packets of a fixed size that are paced by the real clock, by a manual clock
// that the test moves, or handed out only when the test delivers them. Any step of a capture
// can be made to fail with a scripted text, and the steps taken are logged for tests to read.
// The script is global and live: a capture follows the script in force at each of its calls.
// Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/LoopbackAudio.h"

namespace platform::fake {

// The steps a capture goes through, as failures are scripted for them.
enum class LoopbackStep {
    InitThread,  // init_audio_thread
    GetDevice,   // default_render_device
    Activate,    // AudioDevice::activate_loopback and activate_process_loopback
    Initialize,
    CreateEvent,
    GetCaptureService,
    Start,
    Read,  // read_packet, for as long as the failure stays in the script
    Stop,
};

enum class LoopbackPacing {
    RealClock,    // a packet every packet_frames / 48000 s of real time from start()
    ManualClock,  // the same on the manual clock; a wait ends only when the clock is moved
    OnDemand,     // packets only as deliver_loopback_packets hands them out
};

enum class PacketMark { None, Discontinuity };

struct LoopbackScript {
    double frequency_hz = 440.0;
    double amplitude = 0.5;             // share of full scale; 0 gives silent packets
    std::uint32_t packet_frames = 480;  // 10 ms
    LoopbackPacing pacing = LoopbackPacing::RealClock;
    std::map<LoopbackStep, std::string> failures;  // the step fails with exactly this text
    std::set<std::uint32_t> exited_processes;      // check_loopback_process fails for these
};

// Puts `script` in force and wakes every wait so that it is consulted again.
void set_loopback_script(LoopbackScript script);
// The default script, the manual clock at zero and an empty call log. Live captures stay.
void reset_loopback_for_testing();
// Moves the manual clock forward and wakes the waits that it ends or that now have a packet.
void advance_loopback_clock(std::chrono::nanoseconds by);
// OnDemand pacing: gives every running capture `count` more packets.
void deliver_loopback_packets(std::size_t count, PacketMark mark = PacketMark::None);

// The calls made so far, in order, not counting waits and reads: "init_audio_thread",
// "default_render_device", "activate_loopback", "activate_process_loopback(42)",
// "check_loopback_process(42)", "initialize", "create_event", "get_capture_service", "start",
// "stop", "release" (a client destroyed).
std::vector<std::string> loopback_calls();
// Clients that exist, and those of them that are started.
std::size_t live_loopback_clients();
std::size_t running_loopback_clients();
// Threads blocked in wait_for_packet now: a test moves the manual clock once its reader waits.
std::size_t waiting_loopback_readers();

}  // namespace platform::fake
