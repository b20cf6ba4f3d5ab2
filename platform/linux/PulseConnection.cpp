/*
 * Opens a PulseAudio client connection on its own threaded main loop and waits on it with
 * deadlines. connect builds the loop and the context, starts the loop's thread, then waits under
 * the loop lock until the context is ready, has failed, or the limit has passed. wait_operation
 * waits on operations and cancels one that outlives its limit. pulse_error and operation_error
 * phrase failures with the server's label.
 */
#include "PulseConnection.h"

#include <cstdlib>
#include <string>

namespace platform::linux_x11 {

Result<std::shared_ptr<PulseConnection>> PulseConnection::connect(std::chrono::milliseconds limit) {
    const std::string server = server_label();
    // Any early return drops c, and its destructor frees whatever has been made so far.
    std::shared_ptr<PulseConnection> c(new PulseConnection);
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return fail("pa_threaded_mainloop_new: out of memory");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tavrix");
    c->context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Tavrix", props);
    pa_proplist_free(props);
    if (!c->context_) return fail("pa_context_new: out of memory");
    // The callback gets a raw pointer; the destructor removes the callback before the object goes.
    pa_context_set_state_callback(c->context_, &PulseConnection::on_state, c.get());
    // Never start a server of our own: a missing one is the caller's error to report.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(pulse_error(*c, "pa_context_connect", server));
    if (pa_threaded_mainloop_start(c->loop_) < 0)
        return fail("pa_threaded_mainloop_start: cannot start the PulseAudio thread");

    PulseLock lock(*c);
    auto state = [&] { return pa_context_get_state(c->context_); };
    c->wait([&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); }, limit);
    // A state that is still good but not ready after the wait means the limit passed and is
    // reported as TimedOut; a bad state is reported as Failed.
    if (state() == PA_CONTEXT_READY) {
        c->ready_ = true;
        return c;
    }
    return fail(operation_error(
        *c, PA_CONTEXT_IS_GOOD(state()) ? OperationEnd::TimedOut : OperationEnd::Failed,
        "pa_context_connect", server, limit));
}

PulseConnection::~PulseConnection() {
    if (loop_) {
        // The callbacks are cleared under the loop lock, so the loop's thread cannot call into
        // this object once destruction starts; the context is released only after the thread has
        // stopped.
        pa_threaded_mainloop_lock(loop_);
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);  // joins the loop's thread; a no-op when never started
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
}

void PulseConnection::on_state(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    // A loss is reported once, and only after connect succeeded; a failure while connecting
    // reaches connect through its wait. Every state change signals, which wakes a waiter.
    if (self->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        self->ready_ = false;
        if (self->on_failure_) self->on_failure_();
    }
    self->signal();
}

// The timer calls back with &d, so d must stay in place until disarm(). The limit becomes
// microseconds on the realtime clock: 250 ms adds 250000.
void PulseConnection::arm(Deadline& d, std::chrono::milliseconds limit) {
    d.loop = loop_;
    auto usec = static_cast<pa_usec_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    d.event = pa_context_rttime_new(
        context_, pa_rtclock_now() + usec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* deadline = static_cast<Deadline*>(userdata);
            deadline->expired = true;
            pa_threaded_mainloop_signal(deadline->loop, 0);
        },
        &d);
    if (!d.event) d.expired = true;  // no timer: do not wait at all rather than for ever
}

void PulseConnection::disarm(Deadline& deadline) {
    if (deadline.event) pa_threaded_mainloop_get_api(loop_)->time_free(deadline.event);
    deadline.event = nullptr;
}

OperationEnd PulseConnection::wait_operation(pa_operation* op, std::chrono::milliseconds limit) {
    // A null operation fails without waiting. One still running at the limit is cancelled, and its
    // callback is cleared before the unref, so nothing calls this object afterwards.
    if (!op) return OperationEnd::Failed;
    pa_operation_set_state_callback(
        op,
        [](pa_operation*, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); },
        this);
    bool done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limit);
    if (!done) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    OperationEnd end = !done                                             ? OperationEnd::TimedOut
                       : pa_operation_get_state(op) == PA_OPERATION_DONE ? OperationEnd::Done
                                                                         : OperationEnd::Failed;
    pa_operation_unref(op);
    return end;
}

std::string PulseConnection::last_error() const {
    return pa_strerror(pa_context_errno(context_));
}

std::string PulseConnection::server_label() {
    const char* server = std::getenv("PULSE_SERVER");
    // An unset or empty PULSE_SERVER gives "default server".
    return server && *server ? server : "default server";
}

// These callbacks write the success flag into the bool passed as userdata.
void PulseConnection::store_success(pa_context*, int success, void* userdata) {
    *static_cast<bool*>(userdata) = success != 0;
}

void PulseConnection::store_stream_success(pa_stream*, int success, void* userdata) {
    *static_cast<bool*>(userdata) = success != 0;
}

std::string pulse_error(const PulseConnection& c, const std::string& call,
                        const std::string& object) {
    // For example "pa_context_connect(default server): " followed by the library's text for the
    // context's last error.
    std::string text = call;
    if (!object.empty()) text += "(" + object + ")";
    return text + ": " + c.last_error();
}

std::string operation_error(const PulseConnection& c, OperationEnd end, const std::string& call,
                            const std::string& object, std::chrono::milliseconds limit) {
    // Only a timeout gets its own text, such as "...: no answer from the sound server within 500
    // ms"; every other end uses the context's error.
    if (end != OperationEnd::TimedOut) return pulse_error(c, call, object);
    std::string text = call;
    if (!object.empty()) text += "(" + object + ")";
    return text + ": no answer from the sound server within " + std::to_string(limit.count()) +
           " ms";
}

}  // namespace platform::linux_x11
