// Controls of the fake back end's default-handler opening. Any thread.
#pragma once

#include <string>
#include <vector>

namespace platform::fake {

// The targets handed to open_with_default_handler() so far, oldest first.
std::vector<std::string> opened_targets_for_testing();
// Forgets the recorded targets; makes later opens fail with `text` (succeed when empty).
void reset_desktop_open_for_testing(std::string failure_text = {});

}  // namespace platform::fake
