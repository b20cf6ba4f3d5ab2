// What a back end implements for ScreenCapture.h, and what the portable capture thread gives
// it. For back ends only; the rest of the system uses ScreenCapture.h.
//
// Threads: everything here runs on the capture thread, except the quit posts counted by
// CaptureLoop, which come from the stopping thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/ScreenCapture.h"

namespace platform::detail {

// The capture thread's side of a capture: hands frames and the source's close to the handler
// and tells the back end when to stop waiting.
class CaptureLoop {
  public:
    CaptureLoop(std::shared_ptr<CaptureThread::State> state,
                std::shared_ptr<std::atomic<bool>> halt, std::shared_ptr<HandlerCell> handler);

    // Calls handle_frame under the handler's lock unless the capture is halted; a handler that
    // fails or asks to stop halts the capture and ends the loop.
    void deliver_frame(const Frame& frame);
    // Halts the capture and calls handle_closed once.
    void deliver_closed();
    [[nodiscard]] bool halted() const { return halt_->load(); }

    // The message loop has started: from now on quit messages are accepted. The back end calls
    // this when it enters its wait loop.
    void open_queue();
    // A quit message arrived or the capture halted: the back end's wait loop returns.
    [[nodiscard]] bool should_end() const;
    // Readable while a quit message waits; polled by the back end beside its own descriptors.
    [[nodiscard]] int wake_fd() const;

    // For the fake back end: how many quit posts were tried, waiting up to `limit` for `n`.
    bool wait_for_quit_posts(std::uint64_t n, std::chrono::milliseconds limit);
    // For the fake back end: every later quit post fails.
    void refuse_quit_posts_for_testing();

  private:
    std::shared_ptr<CaptureThread::State> state_;
    std::shared_ptr<std::atomic<bool>> halt_;
    std::shared_ptr<HandlerCell> handler_;
    bool closed_delivered_ = false;
};

// A started capture of one source.
class CaptureSession {
  public:
    virtual ~CaptureSession() = default;
    // Waits for frames, the source's close and quit messages and hands them to `loop` until
    // loop.should_end(). Answers a failure of the wait or of the shut-down.
    [[nodiscard]] virtual Result<void> run(CaptureLoop& loop) = 0;
};

// The back end's per-thread capture resources (on X11, a display connection of its own).
class CaptureDevice {
  public:
    virtual ~CaptureDevice() = default;
    // Opens `source` and starts its frames; may hand first frames to `loop` already.
    [[nodiscard]] virtual Result<std::unique_ptr<CaptureSession>> start(
        const CaptureSource& source, const CaptureSettings& settings, CaptureLoop& loop) = 0;
};

// Opens the capture resources for the calling thread. Defined by each back end.
[[nodiscard]] Result<std::unique_ptr<CaptureDevice>> open_capture_device();

}  // namespace platform::detail
