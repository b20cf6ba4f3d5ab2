// Loopback capture: what the computer plays, captured as packets of signed 16-bit little-endian
// PCM, 2 channels interleaved (left, right), 48000 frames per second. Two sources:
//   system  - everything the default output device plays:
//             init_audio_thread -> default_render_device -> AudioDevice::activate_loopback
//   process - what one process and its child processes play:
//             init_audio_thread -> activate_process_loopback(pid)
// then, on the client: initialize -> create_event -> get_capture_service -> start ->
// { wait_for_packet -> read_packet }... -> stop; destroying the client releases it.
//
// One call per step of the system's audio API, so that the caller can tell which step failed;
// every failure's text names the call and the object and carries the system's description.
// Every call is bounded: wait_for_packet blocks for at most its limit, any other call for at
// most kLoopbackOperationLimit.
//
// Threads: a client and a device are used by one thread at a time (the capture thread); either
// may be destroyed on any thread once no call on it is in progress. The back end may run threads
// of its own (see docs/THREADS.md); they end when the last object using them is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Result.h"

namespace platform {

inline constexpr std::uint32_t kLoopbackSampleRate = 48000;
inline constexpr std::uint32_t kLoopbackChannels = 2;
inline constexpr std::uint32_t kLoopbackBytesPerFrame = 4;  // two signed 16-bit samples
// The longest any single call may block (connecting to the sound system, starting a stream).
inline constexpr std::chrono::seconds kLoopbackOperationLimit{5};

// What read_packet reports of one packet; its bytes (frames x 4) went to the caller's queue.
struct LoopbackPacket {
    std::uint32_t frames = 0;    // 0: nothing was waiting
    bool silent = false;         // every sample is zero
    bool discontinuity = false;  // audio was lost before this packet (overrun, gap in the stream)
    bool moved = false;          // the stream moved to another device before this packet
};

// What a back end implements. LoopbackClient checks the order of the calls before they get
// here, so a back end sees each call only in a legal state.
class LoopbackBackend {
  public:
    virtual ~LoopbackBackend() = default;  // releases the stream, running or not

    virtual Result<void> initialize() = 0;
    virtual Result<void> create_event() = 0;
    virtual Result<void> get_capture_service() = 0;
    virtual Result<void> start() = 0;
    virtual bool wait_for_packet(std::chrono::milliseconds limit) = 0;
    virtual Result<LoopbackPacket> read_packet(std::vector<std::uint8_t>& queue) = 0;
    virtual Result<void> stop() = 0;
};

// An activated loopback audio client, the stream of one source.
//   Activated -> initialize -> Initialized -> create_event -> EventSet
//   -> get_capture_service -> Ready -> start -> Running -> stop -> Stopped -> start -> Running
// A call out of this order fails with a text naming the call; a failed step leaves the state
// as it was.
class LoopbackClient {
  public:
    explicit LoopbackClient(std::unique_ptr<LoopbackBackend> backend);
    LoopbackClient(LoopbackClient&&) noexcept;
    LoopbackClient& operator=(LoopbackClient&&) noexcept;
    ~LoopbackClient();  // releases the stream; a running one ends without waiting for data

    // Opens the stream as s16le, 2 channels, 48000 Hz, in shared mode. Blocks, bounded.
    [[nodiscard]] Result<void> initialize();
    // Creates the signal that wait_for_packet waits on and hands it to the stream.
    [[nodiscard]] Result<void> create_event();
    // Obtains the reading side of the stream.
    [[nodiscard]] Result<void> get_capture_service();
    // Lets audio flow; nothing is captured before. Blocks, bounded.
    [[nodiscard]] Result<void> start();
    // Blocks up to `limit` until a packet waits to be read; true at once while one waits.
    // After the stream has failed, true once so that read_packet can report the failure.
    // False at once before get_capture_service.
    [[nodiscard]] bool wait_for_packet(std::chrono::milliseconds limit);
    // Takes the oldest waiting packet and appends its bytes to `queue`; a packet with 0 frames
    // when none waits. Fails when the stream has failed (the sound system went away, the
    // device was removed). Never blocks.
    [[nodiscard]] Result<LoopbackPacket> read_packet(std::vector<std::uint8_t>& queue);
    // Stops the flow; packets not read yet are dropped. A no-op when not running.
    [[nodiscard]] Result<void> stop();

  private:
    enum class State { Activated, Initialized, EventSet, Ready, Running, Stopped };

    std::unique_ptr<LoopbackBackend> backend_;
    State state_ = State::Activated;
};

// The default output device, as found when it was asked for.
class AudioDevice {
  public:
    virtual ~AudioDevice() = default;
    // A loopback client of this device's output. Blocks, bounded.
    [[nodiscard]] virtual Result<LoopbackClient> activate_loopback() = 0;
};

// Prepares the calling thread for the audio API (its COM apartment on Windows). The capture
// thread calls it first.
[[nodiscard]] Result<void> init_audio_thread();

// The device that plays the computer's sound by default. Fails when there is none or the sound
// system cannot be reached. Blocks, bounded.
[[nodiscard]] Result<std::unique_ptr<AudioDevice>> default_render_device();

// A loopback client of what process `pid` and its child processes play, including streams
// they open later. Blocks, bounded.
[[nodiscard]] Result<LoopbackClient> activate_process_loopback(std::uint32_t pid);

// Whether process `pid` is running and may be queried: fails with the system's description
// when it is not. Never blocks.
[[nodiscard]] Result<void> check_loopback_process(std::uint32_t pid);

}  // namespace platform
