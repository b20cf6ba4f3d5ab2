// Controls of the fake back end's input synthesis. Any thread.
#pragma once

#include <string>

namespace platform::fake {

// Makes make_input_synthesizer() fail with `text`, or succeed when `text` is empty (the
// default: the fake desktop can take input).
void fail_input_synthesis_for_testing(std::string text);

}  // namespace platform::fake
