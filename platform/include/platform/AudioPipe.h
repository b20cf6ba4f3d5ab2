// A named pipe that another process opens as a file and reads: the way audio reaches the
// encoder. On Linux a FIFO in the client's private (0700) runtime folder; on Windows a named
// pipe "\\.\pipe\<name>".
//
// The reader may open several such pipes in any order: waiting for it never holds up the
// opening of another pipe, and no order of opening can deadlock.
//
// Threads: one thread waits, writes and closes; cancel() from any other thread wakes it. The
// pipe's path is freed by cancel(), close() or the destruction, whichever comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/Result.h"

namespace platform {

class AudioPipe {
  public:
    // Creates the pipe `name`. Fails while a pipe or file of that path exists, with the
    // system's description.
    [[nodiscard]] static Result<std::unique_ptr<AudioPipe>> create(const std::string& name);
    virtual ~AudioPipe() = default;

    // The path the reader opens.
    [[nodiscard]] virtual const std::string& path() const = 0;
    // Blocks until a reader has opened the pipe (true) or `limit` has passed (false); fails when
    // cancelled ("operation cancelled").
    [[nodiscard]] virtual Result<bool> wait_for_reader(std::chrono::milliseconds limit) = 0;
    // The connection's handle for log records; 0 before a reader connected.
    [[nodiscard]] virtual std::uint64_t handle() const = 0;
    // Writes all of `bytes` to the connected reader, blocking while the pipe is full. Fails
    // when the reader closed its end ("Broken pipe") or on cancel ("operation cancelled");
    // never raises a signal.
    [[nodiscard]] virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
    // Wakes a pending wait or write and fails every later one; frees the path. Any thread;
    // answers whether anything was pending to cancel (a reader had connected).
    virtual bool cancel() = 0;
    // Closes the writing end: the reader sees the end of its input (an encoder waits for the end
    // of every input before it finishes its file); frees the path. The writing thread, once it
    // is done with the pipe; handle() keeps answering the connection's value for records.
    virtual void close() = 0;
};

}  // namespace platform
