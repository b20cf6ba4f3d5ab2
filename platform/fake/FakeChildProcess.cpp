/*
 * Stands in for real child processes in tests. spawn_child records each launch in a process-wide
 * registry and returns an input and an event stream that share one State with the FakeChild
 * handles that spawned_children returns. A test drives the child through such a handle: it prints
 * lines, reports errors, blocks writes or exits, while the code under test writes to the input and
 * reads events. A child ends through exit or kill_process, or, when the script allows it, once its
 * stdin and every audio pipe it reads have closed. After the Terminated event is queued, later
 * events are dropped, but events already queued are still delivered.
 */
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "platform/ChildProcess.h"
#include "platform/fake/FakeAudioPipe.h"
#include "platform/fake/FakeChildProcess.h"

namespace platform::fake {

// The registry, every FakeChild handle, the input and the event stream each hold this state
// through a shared pointer, so it outlives whichever of them is dropped first.
struct FakeChild::State {
    mutable std::mutex mutex;  // guards everything below
    mutable std::condition_variable changed;
    std::uint32_t pid = 0;
    std::string program;
    std::vector<std::string> args;
    bool exit_when_input_closes = true;
    std::size_t writes = 0;
    std::vector<std::uint8_t> last_write;
    bool blocked = false;
    bool input_closed = false;
    std::set<std::string> open_pipes;  // audio pipe inputs whose writer has not closed yet
    bool killed = false;
    bool ended = false;         // the process is gone
    bool stream_ended = false;  // no event comes after the queued ones
    std::deque<ChildEvent> events;

    // Ends the child at most once, so a kill after an exit adds nothing. Queuing Terminated and
    // then setting stream_ended makes Terminated the last event, because push_event drops anything
    // after it. The caller must hold mutex.
    void finish_locked(std::optional<std::int32_t> code, std::optional<std::int32_t> signal) {
        if (ended) return;
        ended = true;
        events.push_back({ChildEvent::Kind::Terminated, {}, code, signal});
        stream_ended = true;
        changed.notify_all();
    }
    // An encoder finishes its file once every input has ended.
    void finish_if_inputs_ended_locked() {
        // Exits with code 0 only when the script allows it, the stdin writer is gone and no audio
        // pipe named by -i is still open. With exit_when_input_closes false, the child runs until
        // exit or kill.
        if (exit_when_input_closes && input_closed && open_pipes.empty())
            finish_locked(0, std::nullopt);
    }
};

namespace {

// Locks are taken in this order: registry_mutex first, then a child's mutex, as audio_input_ended
// and kill_process do. Any code that takes both must keep this order.
std::mutex registry_mutex;  // guards the registry
ChildScript script;
std::vector<std::shared_ptr<FakeChild::State>> children;
// Pids start at 40000 and keep counting across reset_children_for_testing, so a pid from an
// earlier test never matches a new child.
std::uint32_t next_pid = 40000;

class FakeInput final : public ChildInput {
  public:
    explicit FakeInput(std::shared_ptr<FakeChild::State> state) : state_(std::move(state)) {}
    // Dropping the input is how the child sees stdin close. If no audio pipe is still open, the
    // child may end right here.
    ~FakeInput() override {
        std::lock_guard lock(state_->mutex);
        state_->input_closed = true;
        state_->finish_if_inputs_ended_locked();
        state_->changed.notify_all();
    }
    Result<void> write(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(state_->mutex);
        // Waits while the test blocks writes. A child that has ended releases the writer, so the
        // write fails instead of hanging.
        state_->changed.wait(lock, [&] { return !state_->blocked || state_->ended; });
        if (state_->ended) return fail("Broken pipe");
        // Counts the write and keeps only its bytes, replacing the previous write. The notify
        // wakes wait_for_writes.
        ++state_->writes;
        state_->last_write.assign(bytes.begin(), bytes.end());
        state_->changed.notify_all();
        return {};
    }

  private:
    std::shared_ptr<FakeChild::State> state_;
};

class FakeEvents final : public ChildEvents {
  public:
    explicit FakeEvents(std::shared_ptr<FakeChild::State> state) : state_(std::move(state)) {}
    std::optional<ChildEvent> next() override {
        std::unique_lock lock(state_->mutex);
        // Blocks until an event is queued or the stream is over. It returns nullopt only after the
        // queue has drained, so Terminated is still read after stream_ended is set.
        state_->changed.wait(lock, [&] { return !state_->events.empty() || state_->stream_ended; });
        if (state_->events.empty()) return std::nullopt;
        auto event = std::move(state_->events.front());
        state_->events.pop_front();
        return event;
    }

  private:
    std::shared_ptr<FakeChild::State> state_;
};

// Drops the event once the stream has ended, so nothing follows Terminated or an end_stream.
void push_event(FakeChild::State& state, ChildEvent event) {
    std::lock_guard lock(state.mutex);
    if (state.stream_ended) return;
    state.events.push_back(std::move(event));
    state.changed.notify_all();
}

}  // namespace

// pid, program and args are set in spawn_child before the state is shared and are not changed
// afterwards, so they are read without the mutex.
std::uint32_t FakeChild::pid() const {
    return state_->pid;
}
std::string FakeChild::program() const {
    return state_->program;
}
std::vector<std::string> FakeChild::args() const {
    return state_->args;
}

std::size_t FakeChild::writes() const {
    std::lock_guard lock(state_->mutex);
    return state_->writes;
}
std::vector<std::uint8_t> FakeChild::last_write() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_write;
}
bool FakeChild::input_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->input_closed;
}
bool FakeChild::killed() const {
    std::lock_guard lock(state_->mutex);
    return state_->killed;
}
bool FakeChild::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}
// Unblocking wakes writers parked in FakeInput::write.
void FakeChild::block_writes(bool blocked) {
    std::lock_guard lock(state_->mutex);
    state_->blocked = blocked;
    state_->changed.notify_all();
}
void FakeChild::print_stdout(std::string line) {
    push_event(*state_, {ChildEvent::Kind::Stdout, std::move(line), {}, {}});
}
void FakeChild::print_stderr(std::string line) {
    push_event(*state_, {ChildEvent::Kind::Stderr, std::move(line), {}, {}});
}
void FakeChild::report_error(std::string text) {
    push_event(*state_, {ChildEvent::Kind::Error, std::move(text), {}, {}});
}
// Queues Terminated with this code and no signal. It has no effect if the child has already ended.
void FakeChild::exit(std::int32_t code) {
    std::lock_guard lock(state_->mutex);
    state_->finish_locked(code, std::nullopt);
}
// Ends the event stream without a Terminated event and without marking the child ended. next then
// returns the queued events, followed by nullopt.
void FakeChild::end_stream() {
    std::lock_guard lock(state_->mutex);
    state_->stream_ended = true;
    state_->changed.notify_all();
}
// Returns false if fewer than count writes arrived within limit. The count is the total since
// spawn, so waiting for 3 after 2 earlier writes needs only one more.
bool FakeChild::wait_for_writes(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->writes >= count; });
}
bool FakeChild::wait_for_input_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->input_closed; });
}

// Called when an audio pipe's writer closes. Each child still reading that path drops it, and a
// child whose stdin is also closed exits with code 0. Children not reading the path are left as
// they are.
void audio_input_ended(const std::string& path) {
    std::lock_guard lock(registry_mutex);
    for (const auto& state : children) {
        std::lock_guard child_lock(state->mutex);
        if (state->open_pipes.erase(path) > 0) state->finish_if_inputs_ended_locked();
    }
}

// Installs the script for later spawns and forgets earlier children. Handles and inputs a test
// still holds keep their state alive, but kill_process and audio_input_ended no longer reach them.
void reset_children_for_testing(ChildScript new_script) {
    std::lock_guard lock(registry_mutex);
    script = std::move(new_script);
    children.clear();
}

// Returns handles in spawn order. Each handle shares the live state rather than a snapshot.
std::vector<FakeChild> spawned_children() {
    std::lock_guard lock(registry_mutex);
    std::vector<FakeChild> out;
    for (const auto& state : children) out.emplace_back(state);
    return out;
}

}  // namespace platform::fake

namespace platform {

// A non-empty missing_sidecar makes every lookup fail. Otherwise the name is placed under
// /fake/bin, so "enc" becomes "/fake/bin/enc".
Result<std::string> find_sidecar_program(std::string_view name) {
    std::lock_guard lock(fake::registry_mutex);
    if (!fake::script.missing_sidecar.empty()) return fail(fake::script.missing_sidecar);
    return "/fake/bin/" + std::string(name);
}

Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args) {
    std::lock_guard lock(fake::registry_mutex);
    // A scripted spawn_failure fails every spawn before any pid is taken.
    if (!fake::script.spawn_failure.empty()) return fail(fake::script.spawn_failure);
    auto state = std::make_shared<fake::FakeChild::State>();
    state->pid = fake::next_pid++;
    state->program = program;
    state->args = args;
    state->exit_when_input_closes = fake::script.exit_when_input_closes;
    // Each "-i" followed by a path that is an open audio pipe marks that pipe as an input the
    // child waits on. With args {"-i", "p1", "out"}, the check at i = 0 looks at "p1". The i + 1
    // bound keeps a trailing "-i" from reading past the end.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-i" && fake::audio_pipe_is_open(args[i + 1]))
            state->open_pipes.insert(args[i + 1]);
    fake::children.push_back(state);
    SpawnedChild child;
    child.pid = state->pid;
    child.input = std::make_unique<fake::FakeInput>(state);
    child.events = std::make_unique<fake::FakeEvents>(state);
    return child;
}

KillOutcome kill_process(std::uint32_t pid) {
    std::lock_guard lock(fake::registry_mutex);
    for (const auto& state : fake::children) {
        if (state->pid != pid) continue;
        std::lock_guard child_lock(state->mutex);
        // An unknown pid and a child that has already ended both report NoProcess.
        if (state->ended) return KillOutcome::NoProcess;
        state->killed = true;
        // Ends with signal 9 and no exit code, which is how a killed process reports.
        state->finish_locked(std::nullopt, 9);
        return KillOutcome::Killed;
    }
    return KillOutcome::NoProcess;
}

}  // namespace platform
