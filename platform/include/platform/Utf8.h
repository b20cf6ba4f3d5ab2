// UTF-8 checks and repair for text that comes from outside (paths, a child process's output).
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The length of the valid UTF-8 sequence at the start of `s` (not empty), or the length of its
// longest valid prefix as a negative number (at least -1) when the sequence is broken.
[[nodiscard]] int utf8_sequence(std::string_view s);
// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace platform
