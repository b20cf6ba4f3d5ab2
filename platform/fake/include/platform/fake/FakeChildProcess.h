// Child processes of the fake back end: nothing is started; each spawn makes a FakeChild that
// the test drives (what it prints, when it ends, whether its input blocks) and inspects (its
// arguments and what was written to it). Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::fake {

class FakeChild {
  public:
    struct State;
    explicit FakeChild(std::shared_ptr<State> state) : state_(std::move(state)) {}

    [[nodiscard]] std::uint32_t pid() const;
    [[nodiscard]] std::string program() const;
    [[nodiscard]] std::vector<std::string> args() const;

    // Writes taken so far, their bytes and the last one.
    [[nodiscard]] std::size_t writes() const;
    [[nodiscard]] std::vector<std::uint8_t> last_write() const;
    // Whether the writing side was released (standard input closed), and whether killed.
    [[nodiscard]] bool input_closed() const;
    [[nodiscard]] bool killed() const;
    [[nodiscard]] bool ended() const;

    // While blocked, writes wait (an encoder that does not read).
    void block_writes(bool blocked);
    // Events the child reports.
    void print_stdout(std::string line);
    void print_stderr(std::string line);
    void report_error(std::string text);
    // The process ends with `code`: Terminated, then the end of the stream; later writes fail.
    void exit(std::int32_t code);
    // The stream ends without a Terminated event.
    void end_stream();
    // Waits up to `limit` for the condition; answers whether it held.
    bool wait_for_writes(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_for_input_closed(std::chrono::milliseconds limit) const;

  private:
    std::shared_ptr<State> state_;
};

struct ChildScript {
    std::string missing_sidecar;  // find_sidecar_program fails with this text when set
    std::string spawn_failure;    // spawn_child fails with this text when set
    // A child ends by itself (code 0) once every input has ended, as an encoder does: its
    // standard input closed, and each open fake audio pipe named after an "-i" closed by its
    // writer.
    bool exit_when_input_closes = true;
};

// Called by the fake audio pipes: the writer of `path` closed its end.
void audio_input_ended(const std::string& path);

// Puts the script in force and forgets the children spawned so far.
void reset_children_for_testing(ChildScript script = {});
// The children spawned since the last reset, oldest first.
std::vector<FakeChild> spawned_children();

}  // namespace platform::fake
