// Child processes started from a program file and an argument list (never through a shell):
// standard input is a pipe the caller writes, standard output and standard error are read as
// line events, and the end of the process is reported as its own event.
//
// Threads: a ChildInput is used by one thread at a time, ChildEvents likewise (each may be
// on its own thread); both may be destroyed on any thread. kill_process from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace platform {

// One event of a child, in the order they happened.
struct ChildEvent {
    enum class Kind {
        Stdout,      // `text`: one line of standard output, without its line end
        Stderr,      // `text`: one line of standard error, without its line end
        Error,       // `text`: reading the child's output failed
        Terminated,  // the process ended: `code` when it exited, `signal` when a signal ended it
    };
    Kind kind = Kind::Stdout;
    std::string text;
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
};

// The reading side of a child. Lines end at "\n", "\r" or "\r\n" (a progress line rewritten
// in place counts as a line of its own).
class ChildEvents {
  public:
    virtual ~ChildEvents() = default;
    // Blocks until the next event; none once the stream has ended (after Terminated).
    [[nodiscard]] virtual std::optional<ChildEvent> next() = 0;
};

// The writing side of a child. Destroying it closes the child's standard input.
class ChildInput {
  public:
    virtual ~ChildInput() = default;
    // Writes all of `bytes`, blocking until they are taken. Fails once the child has closed
    // its standard input or ended ("Broken pipe"); never raises a signal.
    [[nodiscard]] virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
};

struct SpawnedChild {
    std::uint32_t pid = 0;
    std::unique_ptr<ChildInput> input;
    std::unique_ptr<ChildEvents> events;
};

// The program of the sidecar `name`: the file of that name beside the running executable.
// Fails when it is missing or not executable; the text names the path.
[[nodiscard]] Result<std::string> find_sidecar_program(std::string_view name);

// Starts `program` with `args` (each one argument, as given) in a process group of its own,
// with the default signal dispositions and an empty signal mask, standard input, output and
// error piped. Fails with the system's description.
[[nodiscard]] Result<SpawnedChild> spawn_child(const std::string& program,
                                               const std::vector<std::string>& args);

enum class KillOutcome {
    NoProcess,  // nothing to end (it had ended already)
    Killed,     // asked to end at once (SIGKILL; on Windows TerminateProcess with code 1)
    Failed,     // the system refused
};
// Ends process `pid` at once.
[[nodiscard]] KillOutcome kill_process(std::uint32_t pid);

}  // namespace platform
