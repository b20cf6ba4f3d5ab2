// What the fake back end did instead of replacing the process. Any thread.
#pragma once

#include <string>
#include <vector>

namespace platform::fake {

// Each request since the last call: the executable, then its arguments. Clears the list.
std::vector<std::vector<std::string>> process_replacements_for_testing();

}  // namespace platform::fake
