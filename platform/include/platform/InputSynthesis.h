// Synthesised pointer and keyboard input on the local desktop, the back end of remote control.
//
// Threads: the factory and input_backend_name() may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "platform/Result.h"

namespace platform {

class InputSynthesizer {
public:
    virtual ~InputSynthesizer() = default;
};

// The name of the input back end, as its initialisation errors name it ("XTest" on Linux).
[[nodiscard]] std::string_view input_backend_name();

// Opens the input back end. Fails with the back end's own description when this build or
// this desktop cannot synthesise input.
[[nodiscard]] Result<std::unique_ptr<InputSynthesizer>> make_input_synthesizer();

}  // namespace platform
