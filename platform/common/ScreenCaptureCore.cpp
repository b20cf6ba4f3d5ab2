// The portable half of screen capture: the capture thread, its quit message, the handler
// calls and the frame copy rule. The back end supplies the display side (detail::CaptureDevice).
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/detail/CaptureBackend.h"

namespace platform {

// Shared by a capture thread and its join handle.
struct CaptureThread::State {
    State() {
        // When pipe2 fails, both ends stay -1, and start_capture and run_capture check wake[0] and
        // refuse to go on.
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    }
    ~State() {
        for (int fd : wake)
            if (fd >= 0) close(fd);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Caller holds mutex.
    void signal_quit() {
        if (quit) return;
        quit = true;
        // The early return above means at most one byte is ever written, so the nonblocking write
        // cannot find the pipe full.
        if (wake[1] >= 0) (void)!write(wake[1], "q", 1);
    }

    std::mutex mutex;  // guards everything below
    // Notified on each post_quit attempt, for wait_for_quit_posts.
    std::condition_variable post_tried;
    // queue_open, ended and refuse_posts decide post_quit's answer; ended is set once the thread
    // body finishes, and abnormal when it ended by an exception.
    bool queue_open = false;
    bool quit = false;
    bool ended = false;
    bool refuse_posts = false;
    bool abnormal = false;
    std::uint64_t post_attempts = 0;
    Result<void> handler_result;  // the first failure of handle_frame
    Result<void> result;          // the thread's result, once ended
    int wake[2] = {-1, -1};       // readable end becomes readable on quit
};

namespace {

// What a started capture hands back: the halt flag that frame delivery checks and the cell holding
// the handler, both shared with the loop.
struct Running {
    std::shared_ptr<std::atomic<bool>> halt;
    std::shared_ptr<HandlerCell> handler;
};

// Runs one capture on the calling thread; `on_running` hears once that the source runs, before
// the message loop starts. Answers the set-up's failure, the handler's or the session's.
template <typename OnRunning>
Result<void> capture_here(const std::shared_ptr<CaptureThread::State>& state,
                          const CaptureSource& source, const CaptureSettings& settings,
                          HandlerFactory create, OnRunning&& on_running) {
    // The device opens before the handler is built, so a device failure never runs the factory.
    auto device = detail::open_capture_device();
    if (!device) return tl::unexpected(device.error());
    Running running{std::make_shared<std::atomic<bool>>(false), std::make_shared<HandlerCell>()};
    {
        HandlerFactory factory = std::move(create);  // the construction values end with it
        auto handler = factory();
        // A handler the factory fails to build ends the capture before any session starts.
        if (!handler) return tl::unexpected(handler.error());
        running.handler->with_locked(
            [&](std::unique_ptr<CaptureHandler>& h) { h = std::move(*handler); });
    }
    detail::CaptureLoop loop(state, running.halt, running.handler);
    // start receives the loop and may deliver frames through it, which is why the handler is
    // already in its cell.
    auto session = (*device)->start(source, settings, loop);
    if (!session) return tl::unexpected(session.error());
    on_running(std::move(running));
    // Once run returns, the session and then the device are destroyed before the results are read.
    auto ran = (*session)->run(loop);
    session->reset();
    device->reset();
    std::lock_guard guard(state->mutex);
    // A handler failure outranks the session's own result.
    if (!state->handler_result) return state->handler_result;
    return ran;
}

// One-shot handshake from the new thread to start_capture: the first tell wins and later ones are
// dropped.
struct StartReport {
    std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    bool done = false;
    Result<Running> outcome;
};

void capture_thread_main(std::shared_ptr<CaptureThread::State> state, CaptureSource source,
                         CaptureSettings settings, HandlerFactory create,
                         std::shared_ptr<StartReport> report) {
    pthread_setname_np(pthread_self(), "capture");
    auto tell = [&](Result<Running> outcome) {
        std::lock_guard guard(report->mutex);
        // The first outcome sticks, so an error after a successful start cannot overwrite the
        // Running already taken.
        if (report->done) return;
        report->done = true;
        report->outcome = std::move(outcome);
        report->cv.notify_all();
    };
    Result<void> result;
    bool abnormal = false;
    // Our code does not throw, but a library may (allocation); a capture thread that ends that
    // way reports an abnormal end instead of taking the process down.
    try {
        result = capture_here(state, source, settings, std::move(create),
                              [&](Running running) { tell(std::move(running)); });
        // Covers failures before on_running ran; after it, done is already set and this does
        // nothing.
        if (!result) tell(tl::unexpected(result.error()));
    } catch (...) {
        abnormal = true;
        tell(fail("Failed to join thread"));
    }
    // Published under the mutex, so post_quit and join see ended only with result and abnormal
    // already set.
    std::lock_guard guard(state->mutex);
    state->result = std::move(result);
    state->abnormal = abnormal;
    state->ended = true;
}

}  // namespace

namespace detail {

CaptureLoop::CaptureLoop(std::shared_ptr<CaptureThread::State> state,
                         std::shared_ptr<std::atomic<bool>> halt,
                         std::shared_ptr<HandlerCell> handler)
    : state_(std::move(state)), halt_(std::move(halt)), handler_(std::move(handler)) {}

void CaptureLoop::deliver_frame(const Frame& frame) {
    // Once halted, later frames are dropped without calling the handler.
    if (halt_->load()) return;
    FrameControl control;
    Result<void> handled = handler_->with_locked(
        [&](std::unique_ptr<CaptureHandler>& h) { return h->handle_frame(frame, control); });
    if (handled && !control.stop_requested()) return;
    halt_->store(true);
    std::lock_guard guard(state_->mutex);
    // Only the first handler error is kept; a stop request without an error leaves handler_result
    // as it is.
    if (!handled && state_->handler_result)
        state_->handler_result = fail("Frame handler error: " + handled.error().text);
    state_->signal_quit();
}

void CaptureLoop::deliver_closed() {
    // Later closes do nothing, so handle_closed runs at most once per loop.
    if (closed_delivered_) return;
    closed_delivered_ = true;
    halt_->store(true);
    // A failure of handle_closed is the handler's own business: the capture ends either way.
    (void)handler_->with_locked(
        [](std::unique_ptr<CaptureHandler>& h) { return h->handle_closed(); });
    std::lock_guard guard(state_->mutex);
    state_->signal_quit();
}

void CaptureLoop::open_queue() {
    std::lock_guard guard(state_->mutex);
    state_->queue_open = true;
}

// halt is read without the lock; quit, which other threads set, needs it.
bool CaptureLoop::should_end() const {
    if (halt_->load()) return true;
    std::lock_guard guard(state_->mutex);
    return state_->quit;
}

int CaptureLoop::wake_fd() const {
    return state_->wake[0];
}

// Test aid: waits until post_quit has been tried n times or limit passes, and answers whether the
// count was reached.
bool CaptureLoop::wait_for_quit_posts(std::uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->post_tried.wait_for(lock, limit, [&] { return state_->post_attempts >= n; });
}

void CaptureLoop::refuse_quit_posts_for_testing() {
    std::lock_guard guard(state_->mutex);
    state_->refuse_posts = true;
}

}  // namespace detail

CaptureThread::CaptureThread(std::thread thread, std::shared_ptr<State> state)
    : thread_(std::move(thread)), state_(std::move(state)) {}
CaptureThread::CaptureThread(CaptureThread&&) noexcept = default;
// The thread this object held is detached, not joined, before it takes over other's.
CaptureThread& CaptureThread::operator=(CaptureThread&& other) noexcept {
    if (this != &other) {
        detach();
        thread_ = std::move(other.thread_);
        state_ = std::move(other.state_);
    }
    return *this;
}
// Detaching an unjoined thread avoids std::thread's terminate on destruction; the thread keeps its
// state through the shared pointer.
CaptureThread::~CaptureThread() {
    detach();
}

QuitPost CaptureThread::post_quit() {
    // A moved-from handle has no state and counts as an ended thread.
    if (!state_) return QuitPost::ThreadEnded;
    std::lock_guard guard(state_->mutex);
    // Counted before any check, so refused and early posts still wake wait_for_quit_posts.
    ++state_->post_attempts;
    state_->post_tried.notify_all();
    if (state_->ended) return QuitPost::ThreadEnded;
    if (state_->refuse_posts) return QuitPost::Failed;
    if (!state_->queue_open) return QuitPost::NoQueueYet;
    state_->signal_quit();
    return QuitPost::Posted;
}

Result<void> CaptureThread::join() {
    // A second join, or one on a moved-from or detached handle, fails instead of throwing.
    if (!thread_.joinable()) return fail("Failed to join thread");
    thread_.join();
    std::lock_guard guard(state_->mutex);
    // An exception in the thread body becomes a join failure here.
    if (state_->abnormal) return fail("Failed to join thread");
    return state_->result;
}

void CaptureThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

Result<CaptureHandle> start_capture(const CaptureSource& source, const CaptureSettings& settings,
                                    HandlerFactory create) {
    auto state = std::make_shared<CaptureThread::State>();
    if (state->wake[0] < 0) return fail(errno_text("pipe2", "capture thread wake-up", errno));
    auto report = std::make_shared<StartReport>();
    std::thread thread;
    try {
        thread =
            std::thread(capture_thread_main, state, source, settings, std::move(create), report);
    } catch (const std::system_error& e) {
        return fail(std::string("failed to start the capture thread: ") + e.what());
    }
    Result<Running> outcome;
    {
        std::unique_lock lock(report->mutex);
        // Blocks until the thread reports that its source runs or that set-up failed;
        // capture_thread_main tells on both paths and on an exception.
        report->cv.wait(lock, [&] { return report->done; });
        outcome = std::move(report->outcome);
    }
    if (!outcome) {
        // On a set-up failure the thread is already finishing, so this join returns promptly.
        thread.join();
        return tl::unexpected(outcome.error());
    }
    return CaptureHandle{std::move(outcome->halt), std::move(outcome->handler),
                         CaptureThread(std::move(thread), std::move(state))};
}

Result<void> run_capture(const CaptureSource& source, const CaptureSettings& settings,
                         HandlerFactory create, std::stop_token stop) {
    auto state = std::make_shared<CaptureThread::State>();
    if (state->wake[0] < 0) return fail(errno_text("pipe2", "capture thread wake-up", errno));
    // A stop request sets quit like post_quit does, but without the queue_open check; on_stop is
    // declared after state, so it is unregistered before state goes away.
    std::stop_callback on_stop(stop, [&state] {
        std::lock_guard guard(state->mutex);
        state->signal_quit();
    });
    // Runs on the caller's thread, so there is no handle to pass the Running to.
    return capture_here(state, source, settings, std::move(create), [](Running) {});
}

Frame::Frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> mapping,
             std::size_t row_pitch)
    : width_(width), height_(height), mapping_(mapping), row_pitch_(row_pitch) {}

Frame Frame::unreadable(std::uint32_t width, std::uint32_t height, std::string why) {
    Frame frame;
    frame.width_ = width;
    frame.height_ = height;
    frame.unreadable_ = std::move(why);
    return frame;
}

void pack_rows(std::span<const std::uint8_t> mapping, std::size_t row_pitch, std::uint32_t width,
               std::uint32_t height, std::vector<std::uint8_t>& out) {
    // Tight rows are width*4 bytes; a wider pitch is skipped, so width 3 with pitch 16 copies 12
    // of every 16 bytes.
    const std::size_t row = std::size_t(width) * 4;
    out.resize(row * height);
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(out.data() + y * row, mapping.data() + y * row_pitch, row);
}

Result<FrameRows> frame_rows(const Frame& frame) {
    if (!frame.unreadable_.empty()) return fail(frame.unreadable_);
    const std::size_t row = std::size_t(frame.width_) * 4;
    // The last row needs only its pixels, not a full pitch: height 3, width 2 and pitch 12 need
    // 2*12+8 = 32 bytes.
    const std::size_t needed =
        frame.height_ == 0 ? 0 : (frame.height_ - 1) * frame.row_pitch_ + row;
    // Also rejects a pitch narrower than a row, which would make rows overlap.
    if (frame.row_pitch_ < row || frame.mapping_.size() < needed)
        return fail("the frame's mapping is smaller than its rows");
    return FrameRows{frame.mapping_, frame.row_pitch_};
}

Result<std::span<const std::uint8_t>> frame_pixels(const Frame& frame) {
    auto rows = frame_rows(frame);
    if (!rows) return tl::unexpected(rows.error());
    const std::size_t row = std::size_t(frame.width_) * 4;
    // Rows are already tight, so this answers a view of the mapping with no copy.
    if (rows->row_pitch == row) return rows->mapping.first(row * frame.height_);
    // Packs once into packed_ and reuses it for later calls on the same frame.
    if (frame.packed_.empty())
        pack_rows(rows->mapping, rows->row_pitch, frame.width_, frame.height_, frame.packed_);
    return std::span<const std::uint8_t>(frame.packed_);
}

Result<MonitorHandle> monitor_by_index(std::uint64_t index) {
    // Indexes count from 1, and 0 has its own error text.
    if (index == 0) return fail(kMonitorIndexZeroText);
    auto monitors = list_monitors();
    if (!monitors) return tl::unexpected(monitors.error());
    // With 2 monitors, index 2 gives the second and 3 is not found.
    if (index > monitors->size()) return fail(kMonitorNotFoundText);
    return (*monitors)[index - 1];
}

Result<WindowHandle> find_capture_window(std::string_view part) {
    auto windows = list_capture_windows();
    if (!windows) return tl::unexpected(windows.error());
    // The first window in list order whose title contains part wins, and one unreadable title
    // fails the whole search.
    for (WindowHandle window : *windows) {
        auto title = window_title(window);
        if (!title) return tl::unexpected(title.error());
        if (title->find(part) != std::string::npos) return window;
    }
    return fail("Failed to find a window with the name: " + std::string(part));
}

}  // namespace platform
