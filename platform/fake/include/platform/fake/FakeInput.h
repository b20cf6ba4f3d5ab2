// Controls of the fake back end's input synthesis: it records every event a synthesizer sends,
// in order, as text ("move(10,20)", "button(back,down)", "scroll(horizontal,-2)",
// "scan(0x9d,up)", "char(U+00C4,down)", "pause(down)", "type(ж)"). As on the X server, the
// release of a key or button that it does not hold reaches no receiver and is not recorded.
// Any thread.
#pragma once

#include <string>
#include <vector>

namespace platform::fake {

// Makes make_input_synthesizer() fail with `text`, or succeed when `text` is empty (the
// default: the fake desktop can take input).
void fail_input_synthesis_for_testing(std::string text);

// The events sent since the last clear, and clearing them.
[[nodiscard]] std::vector<std::string> recorded_input();
void clear_recorded_input();

// Makes every event whose record starts with `prefix` fail with `text` (and go unrecorded);
// an empty prefix ends it.
void fail_input_events_for_testing(std::string prefix, std::string text);

}  // namespace platform::fake
