// Hooks into the web view for benchmarks and tests of the web view itself; never used by the
// client. Main-loop thread.
#pragma once

#include <functional>
#include <string>

#include "platform/WebView.h"

namespace platform {

// Gives `window`'s pages the web view's own script-message handler `name` (with a reply):
// each message calls `on_message` and is answered with null at once. Does nothing in back
// ends without such a handler.
void add_echo_script_handler_for_testing(WebWindow& window, const std::string& name,
                                         std::function<void()> on_message);

}  // namespace platform
