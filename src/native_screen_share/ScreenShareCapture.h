// The capture handler of a native share and its frame sender. The handler keeps only the
// newest frame; the sender thread sends it to the page as one FrameMessage, at most once per
// frame interval, and waits up to 1 s for the page's acknowledgement before the next, so a
// slow page gets fewer frames instead of a backlog.
//
// FrameMessage (little-endian): width u32, height u32, timestamp_us u64 (from the handler's
// creation), then height rows of width BGRA pixels, nothing between rows. When the source goes
// away (a window closed, a monitor switched off) or can no longer be read, the sender sends the
// last frame it holds and then the end message: width and height 0, the time the source ended,
// no pixels (16 bytes); nothing follows it.
//
// Threads: create and handle_frame run on the capture thread; the handler's destruction runs
// where its last reference goes (the stopping thread) and waits up to 2 s for the sender.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "atrium/Channel.h"
#include "platform/Clock.h"
#include "platform/Locked.h"
#include "platform/Mpsc.h"
#include "platform/ScreenCapture.h"
#include "platform/Thread.h"

namespace app_lib::native_screen_share {

// The target of every record of the share and its audio.
inline constexpr const char* kLogTarget = "app_lib::native_screen_share::windows_backend";

inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::chrono::seconds kAckTimeout{1};         // the longest wait for one ack
inline constexpr std::chrono::milliseconds kAckSlice{100};    // the stop is checked between slices
inline constexpr std::chrono::milliseconds kPacingSleep{50};  // longest sleep before a deadline
inline constexpr std::chrono::milliseconds kEmptySlotSleep{5};  // poll period of an empty slot
inline constexpr std::chrono::seconds kSenderStopWait{2};       // the drop's wait for the sender

// An acknowledgement of one frame by the page.
struct FrameAck {};
using AckSender = platform::mpsc::Sender<FrameAck>;
using AckReceiver = platform::mpsc::Receiver<FrameAck>;

// The fps a share runs at: 1 to 120 as given, anything else 15.
[[nodiscard]] std::uint32_t share_fps(std::uint32_t requested);
// 1/fps seconds rounded to the nearest nanosecond; fps within 1 to 120.
[[nodiscard]] std::chrono::nanoseconds frame_interval(std::uint32_t fps);

// One captured frame, not yet sent. Its buffer is the whole FrameMessage: the header is
// written when it is sent, the pixels were copied in by the handler.
struct LatestFrame {
    std::uint64_t timestamp_us = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<std::uint8_t[]> message;  // kFrameHeaderBytes + width × height × 4

    [[nodiscard]] std::size_t message_size() const {
        return kFrameHeaderBytes + std::size_t{width} * height * 4;
    }
    // Writes the header and answers the message's bytes.
    [[nodiscard]] std::span<const std::uint8_t> finish_message();
};
using LatestSlot = platform::Locked<std::optional<LatestFrame>>;

// When the share's source ended, in microseconds from the handler's creation; kSourceRunning
// while it runs. Set once by the capture thread, read by the sender.
inline constexpr std::uint64_t kSourceRunning = ~std::uint64_t{0};
using SourceEnd = std::atomic<std::uint64_t>;

class ScreenShareCapture final : public platform::CaptureHandler {
  public:
    // Starts the frame sender on `channel`; fails with "Failed to join thread" when the
    // sender cannot be started. Capture thread.
    [[nodiscard]] static platform::Result<std::unique_ptr<ScreenShareCapture>> create(
        AckReceiver ack_rx, atrium::Channel channel, std::uint32_t fps);
    // Stops the sender and waits up to 2 s for it; a sender still running after that is left
    // to end by itself (it owns what it uses), with a warn record.
    ~ScreenShareCapture() override;

    // Copies the frame into the slot, replacing a frame not yet sent. Capture thread.
    [[nodiscard]] platform::Result<void> handle_frame(const platform::Frame& frame,
                                                      platform::FrameControl& control) override;
    // The source went away: the sender ends the page's stream. Capture thread.
    [[nodiscard]] platform::Result<void> handle_closed() override;

  private:
    ScreenShareCapture(std::unique_ptr<platform::NativeThread> sender_thread,
                       std::shared_ptr<LatestSlot> latest, std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<SourceEnd> source_end);
    void end_source();

    std::unique_ptr<platform::NativeThread> sender_thread_;
    std::shared_ptr<LatestSlot> latest_;       // shared with the sender
    std::shared_ptr<std::atomic<bool>> stop_;  // set only by the destructor; read by the sender
    std::shared_ptr<SourceEnd> source_end_;    // set by the capture thread; read by the sender
    platform::Clock::TimePoint started_at_;    // origin of every frame timestamp
};

// The sender's body: paces, sends, waits for acknowledgements until `stop` is set, a send
// fails, every AckSender is gone, or the source has ended and the end message is sent.
void frame_sender_thread(AckReceiver ack_rx, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<LatestSlot> latest, atrium::Channel channel,
                         std::uint32_t fps, std::shared_ptr<SourceEnd> source_end);

}  // namespace app_lib::native_screen_share
