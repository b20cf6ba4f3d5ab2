/*
 * Puts a LoopbackBackend behind a state machine so that its calls come in the order Activated,
 * Initialized, EventSet, Ready, then Running and Stopped in turn. Each step checks the current
 * state, forwards to the backend and advances only when the backend succeeded. A failed step
 * therefore leaves the state as it was, and the step may be tried again. Calls made too early or
 * repeated get a descriptive error instead of reaching the backend.
 */
#include <string>

#include "platform/LoopbackAudio.h"

namespace platform {
namespace {

tl::unexpected<Error> out_of_order(const char* call, const char* needs) {
    return fail(std::string("loopback capture: ") + call + " called before " + needs);
}

}  // namespace

LoopbackClient::LoopbackClient(std::unique_ptr<LoopbackBackend> backend)
    : backend_(std::move(backend)) {}
LoopbackClient::LoopbackClient(LoopbackClient&&) noexcept = default;
LoopbackClient& LoopbackClient::operator=(LoopbackClient&&) noexcept = default;
LoopbackClient::~LoopbackClient() = default;

Result<void> LoopbackClient::initialize() {
    // Any state past Activated counts as a repeat, even a running one.
    if (state_ != State::Activated) return fail("loopback capture: initialize() called twice");
    auto r = backend_->initialize();
    if (r) state_ = State::Initialized;
    return r;
}

Result<void> LoopbackClient::create_event() {
    if (state_ == State::Activated) return out_of_order("create_event()", "initialize()");
    if (state_ != State::Initialized) return fail("loopback capture: create_event() called twice");
    auto r = backend_->create_event();
    if (r) state_ = State::EventSet;
    return r;
}

Result<void> LoopbackClient::get_capture_service() {
    if (state_ == State::Activated) return out_of_order("get_capture_service()", "initialize()");
    if (state_ == State::Initialized)
        return out_of_order("get_capture_service()", "create_event()");
    if (state_ != State::EventSet)
        return fail("loopback capture: get_capture_service() called twice");
    auto r = backend_->get_capture_service();
    if (r) state_ = State::Ready;
    return r;
}

Result<void> LoopbackClient::start() {
    switch (state_) {
        case State::Activated:
        case State::Initialized:
        case State::EventSet:
            return out_of_order("start()", "get_capture_service()");
        case State::Running:
            return fail("loopback capture: start() called while running");
        case State::Ready:
        // A stopped client may start again without repeating setup.
        case State::Stopped:
            break;
    }
    auto r = backend_->start();
    if (r) state_ = State::Running;
    return r;
}

bool LoopbackClient::wait_for_packet(std::chrono::milliseconds limit) {
    // Before the capture service is ready this reports no packet rather than an error.
    if (state_ != State::Ready && state_ != State::Running && state_ != State::Stopped)
        return false;
    return backend_->wait_for_packet(limit);
}

// The caller's queue goes to the backend unchanged; this layer only checks the state.
Result<LoopbackPacket> LoopbackClient::read_packet(std::vector<std::uint8_t>& queue) {
    if (state_ != State::Ready && state_ != State::Running && state_ != State::Stopped)
        return out_of_order("read_packet()", "get_capture_service()");
    return backend_->read_packet(queue);
}

Result<void> LoopbackClient::stop() {
    if (state_ == State::Activated) return out_of_order("stop()", "initialize()");
    // Stopping anything that is not running, including a client already stopped, succeeds without
    // touching the backend.
    if (state_ != State::Running) return {};
    auto r = backend_->stop();
    if (r) state_ = State::Stopped;
    return r;
}

}  // namespace platform
