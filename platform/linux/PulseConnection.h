// One connection to the PulseAudio server, served by libpulse's threaded main loop (a thread of
// its own). Callbacks run on that thread with the loop's lock held; any other thread takes the
// lock (PulseLock) before it touches the context or a stream. Destroying the connection
// disconnects and joins the loop's thread; it must not happen on that thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/Result.h"

namespace platform::linux_x11 {

// How a server operation ended, as wait_operation saw it.
enum class OperationEnd { Done, Failed, TimedOut };

class PulseConnection {
  public:
    // Connects to the server that PULSE_SERVER names (else the user's default one) without
    // starting a server. Blocks up to `limit`.
    [[nodiscard]] static Result<std::shared_ptr<PulseConnection>> connect(
        std::chrono::milliseconds limit);
    ~PulseConnection();

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    [[nodiscard]] pa_context* context() const { return context_; }
    [[nodiscard]] pa_threaded_mainloop* loop() const { return loop_; }

    // Lock held: waits until done() holds or `limit` has passed; answers done(). Callbacks
    // that change what done() reads call signal().
    template <typename Done>
    bool wait(Done done, std::chrono::milliseconds limit) {
        Deadline deadline;
        arm(deadline, limit);
        while (!done() && !deadline.expired) pa_threaded_mainloop_wait(loop_);
        disarm(deadline);
        return done();
    }
    // Lock held: waits up to `limit` for `op` to end, cancels it if it has not, and drops it.
    // A null op (the call itself failed) or one the server could not finish is Failed.
    OperationEnd wait_operation(pa_operation* op, std::chrono::milliseconds limit);
    // Wakes the threads in wait(); from callbacks.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // The server's description of the context's last error.
    [[nodiscard]] std::string last_error() const;
    // Lock held: called on the loop thread if the connection fails once it was made.
    void set_failure_handler(std::function<void()> handler) { on_failure_ = std::move(handler); }

    // The server as messages name it: PULSE_SERVER's value or "default server".
    static std::string server_label();

    // Completion callbacks that store the server's verdict in a bool that userdata points to.
    static void store_success(pa_context*, int success, void* userdata);
    static void store_stream_success(pa_stream*, int success, void* userdata);

  private:
    struct Deadline {
        pa_time_event* event = nullptr;
        bool expired = false;
        pa_threaded_mainloop* loop = nullptr;
    };

    PulseConnection() = default;
    void arm(Deadline& deadline, std::chrono::milliseconds limit);
    void disarm(Deadline& deadline);
    static void on_state(pa_context* context, void* userdata);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;                // under the loop lock
    std::function<void()> on_failure_;  // under the loop lock
};

// Holds the loop's lock of a connection for its scope.
class PulseLock {
  public:
    explicit PulseLock(const PulseConnection& c) : loop_(c.loop()) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// "call(object): message" with the connection's last error as the message.
std::string pulse_error(const PulseConnection& c, const std::string& call,
                        const std::string& object);
// The same for an operation that ended as `end` (a time-out says so instead).
std::string operation_error(const PulseConnection& c, OperationEnd end, const std::string& call,
                            const std::string& object, std::chrono::milliseconds limit);

}  // namespace platform::linux_x11
