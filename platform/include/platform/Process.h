// Facts about the running process.
#pragma once

#include <string>
#include <vector>

#include "platform/Result.h"

namespace platform {

// The command line this process was started with, program name first.
std::vector<std::string> command_line();
// The current working directory, empty when it cannot be read.
std::string current_dir();
// The directory that holds the running executable, empty when it cannot be read.
std::string executable_dir();
// The running executable's absolute path, empty when it cannot be read.
std::string executable_path();

// Replaces this process with `executable`, run with `args` (its name first) and the same
// environment; every open file except the standard streams is closed on the way. Returns only
// when the system refused, with its reason. Any thread; the other threads end with the image.
[[nodiscard]] Error replace_process(const std::string& executable, const std::vector<std::string>& args);

}  // namespace platform
