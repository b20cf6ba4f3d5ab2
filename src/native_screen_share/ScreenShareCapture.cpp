/*
 * Carries a native share's frames from the capture thread to the page. The capture handler copies
 * each frame into a one-frame slot shared with a sender thread. The sender takes whatever is in
 * the slot, paces it to the frame interval, sends it and waits for an acknowledgement before the
 * next. The slot, a stop flag set only by the destructor and an atomic source-end time are the
 * sender's only shared state. Destruction sets the flag and joins with a 2 s limit; when the
 * source ends, the sender lets the last frame out, then sends the end message and returns.
 */
#include "native_screen_share/ScreenShareCapture.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "atrium/Log.h"
#include "native_screen_share/LittleEndian.h"

namespace app_lib::native_screen_share {
namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::Result;

constexpr std::uint32_t kMaxFps = 120;
constexpr std::uint32_t kDefaultFps = 15;
constexpr std::size_t kSenderStack = 512 * 1024;

// Flooring counts whole microseconds only, so 1.9 µs elapsed gives 1.
std::uint64_t microseconds_since(platform::Clock::TimePoint origin) {
    auto elapsed = platform::steady_clock().now() - origin;
    return static_cast<std::uint64_t>(
        std::chrono::floor<std::chrono::microseconds>(elapsed).count());
}

enum class AckWait { Acknowledged, TimedOut, End };

// Waits for one acknowledgement in slices, so that a stop is seen within one slice.
AckWait wait_for_ack(AckReceiver& ack_rx, const std::atomic<bool>& stop, platform::Clock& clock) {
    const auto began = clock.now();
    for (;;) {
        if (stop.load(std::memory_order_acquire)) return AckWait::End;
        // The time left is measured from the first slice, so the slices together never pass
        // kAckTimeout: after 950 ms the last slice is 50 ms.
        const auto left = kAckTimeout - (clock.now() - began);
        if (left <= 0ns) return AckWait::TimedOut;
        auto ack = ack_rx.receive_for(std::min<std::chrono::nanoseconds>(left, kAckSlice));
        if (ack) return AckWait::Acknowledged;
        // A slice that merely times out loops; only a closed receiver (every AckSender gone) ends
        // the wait.
        if (ack.error() == platform::mpsc::ReceiveError::Closed) return AckWait::End;
    }
}

}  // namespace

// 0 and 121 both give 15; 60 stays 60.
std::uint32_t share_fps(std::uint32_t requested) {
    return requested >= 1 && requested <= kMaxFps ? requested : kDefaultFps;
}

std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    // Adding fps / 2 rounds to the nearest nanosecond: 60 fps gives (1000000000 + 30) / 60 =
    // 16666667 ns. fps must not be 0.
    return std::chrono::nanoseconds((kSecond + fps / 2) / fps);
}

// The header fields are written only now, so width, height and timestamp_us must be final by the
// send. Offsets 0, 4 and 8 hold u32, u32 and u64, filling kFrameHeaderBytes.
std::span<const std::uint8_t> LatestFrame::finish_message() {
    put_le(message.get(), width);
    put_le(message.get() + 4, height);
    put_le(message.get() + 8, timestamp_us);
    return {message.get(), message_size()};
}

Result<std::unique_ptr<ScreenShareCapture>> ScreenShareCapture::create(AckReceiver ack_rx,
                                                                       atrium::Channel channel,
                                                                       std::uint32_t fps) {
    auto latest = std::make_shared<LatestSlot>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto source_end = std::make_shared<SourceEnd>(kSourceRunning);
    // The thread's function must be copyable; the receiver is not, so it travels shared.
    auto receiver = std::make_shared<AckReceiver>(std::move(ack_rx));
    // The lambda holds its own shared pointers, so a sender outliving a timed-out join still has
    // the slot, flag and source-end time alive.
    auto sender = platform::NativeThread::spawn(
        "share-frames", kSenderStack,
        [receiver, stop, latest, channel = std::move(channel), fps, source_end] {
            frame_sender_thread(std::move(*receiver), stop, latest, channel, fps, source_end);
        });
    if (!sender) return fail("Failed to join thread");
    return std::unique_ptr<ScreenShareCapture>(new ScreenShareCapture(
        std::move(*sender), std::move(latest), std::move(stop), std::move(source_end)));
}

ScreenShareCapture::ScreenShareCapture(std::unique_ptr<platform::NativeThread> sender_thread,
                                       std::shared_ptr<LatestSlot> latest,
                                       std::shared_ptr<std::atomic<bool>> stop,
                                       std::shared_ptr<SourceEnd> source_end)
    : sender_thread_(std::move(sender_thread)),
      latest_(std::move(latest)),
      stop_(std::move(stop)),
      source_end_(std::move(source_end)),
      started_at_(platform::steady_clock().now()) {}

void ScreenShareCapture::end_source() {
    auto running = kSourceRunning;
    // The exchange succeeds only from kSourceRunning, so the first end stays: a pixel failure
    // followed by handle_closed keeps the earlier time. The min keeps a real time from equalling
    // the sentinel.
    source_end_->compare_exchange_strong(
        running, std::min(microseconds_since(started_at_), kSourceRunning - 1));
}

Result<void> ScreenShareCapture::handle_closed() {
    end_source();
    return {};
}

ScreenShareCapture::~ScreenShareCapture() {
    // Release pairs with the sender's acquire loads, so the sender sees the stop within one pacing
    // sleep or ack slice.
    stop_->store(true, std::memory_order_release);
    if (!sender_thread_) return;
    // A failed or timed-out join is only logged; the destructor never fails.
    auto joined = platform::join_with_time_limit(std::move(sender_thread_), kSenderStopWait);
    if (!joined)
        atrium::log::warn(kLogTarget, "native screen share: " + joined.error().text);
    else if (*joined == platform::TimedJoin::TimedOut)
        atrium::log::warn(
            kLogTarget,
            "native screen share: поток отправки кадров не завершился за 2с после stop()");
}

Result<void> ScreenShareCapture::handle_frame(const platform::Frame& frame,
                                              platform::FrameControl&) {
    auto pixels = platform::frame_pixels(frame);
    if (!pixels) {
        end_source();  // the capture ends with this failure
        return tl::unexpected(pixels.error());
    }
    // The buffer is left uninitialised because the header is written at send time and the pixels
    // fill the rest; pixels->size() must equal width × height × 4.
    LatestFrame latest{0, frame.width(), frame.height(), nullptr};
    latest.message = std::make_unique_for_overwrite<std::uint8_t[]>(latest.message_size());
    std::memcpy(latest.message.get() + kFrameHeaderBytes, pixels->data(), pixels->size());
    // Stamped after the copy, so the time marks when the frame became available to the sender.
    latest.timestamp_us = microseconds_since(started_at_);
    // A frame the sender has not taken is replaced; it is freed after the lock is let go.
    auto replaced =
        latest_->with_locked([&](auto& slot) { return std::exchange(slot, std::move(latest)); });
    return {};
}

void frame_sender_thread(AckReceiver ack_rx, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<LatestSlot> latest, atrium::Channel channel,
                         std::uint32_t fps, std::shared_ptr<SourceEnd> source_end) {
    auto& clock = platform::steady_clock();
    const auto interval = frame_interval(fps);
    // The first deadline is now, so the first frame goes out as soon as one is in the slot.
    auto deadline = clock.now();
    for (;;) {
        if (stop->load(std::memory_order_acquire)) return;
        const auto now = clock.now();
        if (now < deadline) {
            // Sleeps are capped at 50 ms, so even at 1 fps a stop is seen within about 50 ms.
            clock.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, kPacingSleep));
            continue;
        }
        auto frame =
            latest->with_locked([](auto& slot) { return std::exchange(slot, std::nullopt); });
        if (!frame) {
            if (const auto ended = source_end->load(); ended != kSourceRunning) {
                // The source's last frame was put before its end was marked: it goes first.
                if (latest->with_locked([](const auto& slot) { return slot.has_value(); }))
                    continue;
                // make_unique zero-fills the 16 bytes, and the finished message holds the end time
                // with zero width and height. Its send result is ignored because the thread ends
                // either way.
                LatestFrame end{ended, 0, 0, std::make_unique<std::uint8_t[]>(kFrameHeaderBytes)};
                (void)channel.send(end.finish_message());
                atrium::log::info(kLogTarget,
                                  "native screen share: источник демонстрации пропал — "
                                  "странице отправлен конец потока");
                return;
            }
            // With the source still running, an empty slot is polled every 5 ms.
            clock.sleep_for(kEmptySlotSleep);
            continue;
        }
        if (!channel.send(frame->finish_message())) {
            atrium::log::info(kLogTarget,
                              "native screen share: channel.send вернул ошибку — канал закрыт, "
                              "останавливаем отправку кадров");
            return;
        }
        // The next deadline counts from the send, and the ack wait follows. At 15 fps (about 66.7
        // ms), an ack taking 100 ms lets the next frame go straight after it.
        deadline = clock.now() + interval;
        // Acknowledgements that came while no frame was awaited let nothing through early.
        while (ack_rx.try_receive()) {
        }
        switch (wait_for_ack(ack_rx, *stop, clock)) {
            case AckWait::Acknowledged:
                break;
            // A missed ack does not end the share: the next frame is sent, so a page that lost one
            // ack goes on after 1 s.
            case AckWait::TimedOut:
                atrium::log::warn(kLogTarget,
                                  "native screen share: не получили ack на кадр за " +
                                      atrium::log::format_duration(kAckTimeout) +
                                      " — фронтенд мог зависнуть, продолжаем без ожидания");
                break;
            case AckWait::End:
                return;
        }
    }
}

}  // namespace app_lib::native_screen_share
