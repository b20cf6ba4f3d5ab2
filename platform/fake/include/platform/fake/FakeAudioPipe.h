// Audio pipes of the fake back end: in-memory pipes under "fake-pipe/<name>" that a test
// connects to as the encoder would, reads back, blocks or closes. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::fake {

// Paths of the pipes whose path is taken now.
std::vector<std::string> audio_pipe_paths();
// Opens the pipe at `path` as its reader; false when there is no such pipe.
bool connect_audio_pipe(const std::string& path);
// Everything written to the pipe at `path` so far (empty when unknown).
std::vector<std::uint8_t> audio_pipe_bytes(const std::string& path);
// Waits up to `limit` until at least `count` bytes were written to `path`.
bool wait_for_audio_pipe_bytes(const std::string& path, std::size_t count,
                               std::chrono::milliseconds limit);
// While blocked, writes to the pipe wait (a reader that does not read).
void block_audio_pipe(const std::string& path, bool blocked);
// The reader closes its end: pending and later writes fail with "Broken pipe".
void close_audio_pipe_reader(const std::string& path);
// Waits up to `limit` until the writer of `path` has waited for its reader in vain `count`
// times in all.
bool wait_for_unanswered_reader_waits(const std::string& path, std::size_t count,
                                      std::chrono::milliseconds limit);
// Whether a pipe at `path` exists whose writer has not closed its end.
bool audio_pipe_is_open(const std::string& path);
// Forgets pipes whose owner is gone.
void reset_audio_pipes_for_testing();

}  // namespace platform::fake
