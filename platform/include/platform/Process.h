// Facts about the running process.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The command line this process was started with, program name first.
std::vector<std::string> command_line();
// The current working directory, empty when it cannot be read.
std::string current_dir();
// The directory that holds the running executable, empty when it cannot be read.
std::string executable_dir();

}  // namespace platform
