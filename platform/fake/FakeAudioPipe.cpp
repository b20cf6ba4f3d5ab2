/*
 * Stands in for the named-pipe audio output in tests: AudioPipe::create registers a PipeState
 * under a fake path, and the FakePipe writer and the fake:: test helpers act on that same state.
 * One process-wide mutex guards the map and every state, and one condition variable wakes all
 * waiters on any change, so each wait rechecks its own predicate. Tests connect, block or close
 * the reader and read back the written bytes. States stay in the map after close so their bytes
 * can still be read, until reset drops those whose path is free.
 */
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/AudioPipe.h"
#include "platform/fake/FakeAudioPipe.h"
#include "platform/fake/FakeChildProcess.h"

namespace platform {
namespace {

struct PipeState {
    // Starts true and is cleared by cancel or close, which frees the path for a new create and
    // hides it from audio_pipe_paths.
    bool path_taken = true;
    bool connected = false;
    bool reader_closed = false;
    // Holds writes until a test unblocks, cancels or closes the reader.
    bool blocked = false;
    bool cancelled = false;
    bool writer_closed = false;  // the reader has seen the end of its input
    // Counted by wait_for_reader calls that time out without a connection.
    std::size_t waits_timed_out = 0;
    std::vector<std::uint8_t> bytes;
};

std::mutex mutex;  // guards pipes and every PipeState
std::condition_variable changed;
std::map<std::string, std::shared_ptr<PipeState>> pipes;  // by path, live or not

class FakePipe final : public AudioPipe {
  public:
    FakePipe(std::string path, std::shared_ptr<PipeState> state)
        : path_(std::move(path)), state_(std::move(state)) {}
    ~FakePipe() override {
        cancel();
        close();
    }

    const std::string& path() const override { return path_; }
    // Waits up to limit for a connection; cancel wins even over a connection, and a timeout
    // answers false rather than an error.
    Result<bool> wait_for_reader(std::chrono::milliseconds limit) override {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return state_->connected || state_->cancelled; });
        if (state_->cancelled) return fail("operation cancelled");
        if (!state_->connected) ++state_->waits_timed_out;
        // Wakes wait_for_unanswered_reader_waits, which watches waits_timed_out.
        changed.notify_all();
        return state_->connected;
    }
    std::uint64_t handle() const override {
        std::lock_guard lock(mutex);
        // Nonzero only while a reader is connected.
        return state_->connected ? 0x5a0 : 0;
    }
    Result<void> write(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(mutex);
        // Waits while the reader is held blocked; cancel or a closed reader ends the wait with an
        // error, and bytes are appended only on success.
        changed.wait(
            lock, [&] { return !state_->blocked || state_->cancelled || state_->reader_closed; });
        if (state_->cancelled) return fail("operation cancelled");
        if (state_->reader_closed) return fail("Broken pipe");
        state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
        changed.notify_all();
        return {};
    }
    bool cancel() override {
        std::lock_guard lock(mutex);
        state_->cancelled = true;
        state_->path_taken = false;
        changed.notify_all();
        // Answers whether a reader had connected.
        return state_->connected;
    }
    void close() override {
        {
            std::lock_guard lock(mutex);
            // Only the first close calls fake::audio_input_ended, and it does so after the lock is
            // released.
            if (state_->writer_closed) return;
            state_->writer_closed = true;
            state_->path_taken = false;
            changed.notify_all();
        }
        fake::audio_input_ended(path_);
    }

  private:
    std::string path_;
    std::shared_ptr<PipeState> state_;
};

std::shared_ptr<PipeState> find(const std::string& path) {
    auto it = pipes.find(path);
    return it == pipes.end() ? nullptr : it->second;
}

}  // namespace

Result<std::unique_ptr<AudioPipe>> AudioPipe::create(const std::string& name) {
    std::lock_guard lock(mutex);
    std::string path = "fake-pipe/" + name;
    // A path still taken is refused; a cancelled or closed one is replaced by a fresh state.
    if (auto old = find(path); old && old->path_taken) return fail("File exists");
    auto state = std::make_shared<PipeState>();
    pipes[path] = state;
    return std::unique_ptr<AudioPipe>(new FakePipe(path, state));
}

namespace fake {

std::vector<std::string> audio_pipe_paths() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [path, state] : pipes)
        if (state->path_taken) out.push_back(path);
    return out;
}

bool connect_audio_pipe(const std::string& path) {
    std::lock_guard lock(mutex);
    auto state = find(path);
    if (!state || !state->path_taken) return false;
    state->connected = true;
    changed.notify_all();
    return true;
}

std::vector<std::uint8_t> audio_pipe_bytes(const std::string& path) {
    std::lock_guard lock(mutex);
    auto state = find(path);
    return state ? state->bytes : std::vector<std::uint8_t>{};
}

bool wait_for_audio_pipe_bytes(const std::string& path, std::size_t count,
                               std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
        auto state = find(path);
        return state && state->bytes.size() >= count;
    });
}

void block_audio_pipe(const std::string& path, bool blocked) {
    std::lock_guard lock(mutex);
    if (auto state = find(path)) state->blocked = blocked;
    changed.notify_all();
}

void close_audio_pipe_reader(const std::string& path) {
    std::lock_guard lock(mutex);
    if (auto state = find(path)) state->reader_closed = true;
    changed.notify_all();
}

bool wait_for_unanswered_reader_waits(const std::string& path, std::size_t count,
                                      std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
        auto state = find(path);
        return state && state->waits_timed_out >= count;
    });
}

bool audio_pipe_is_open(const std::string& path) {
    std::lock_guard lock(mutex);
    auto state = find(path);
    return state && !state->writer_closed;
}

void reset_audio_pipes_for_testing() {
    std::lock_guard lock(mutex);
    // Keeps only pipes whose path is still taken, so live writers keep their state.
    std::erase_if(pipes, [](const auto& entry) { return !entry.second->path_taken; });
}

}  // namespace fake
}  // namespace platform
