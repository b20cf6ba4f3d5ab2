#include "platform/InputSynthesis.h"

namespace platform {

std::string_view input_backend_name() {
    return "XTest";
}

Result<std::unique_ptr<InputSynthesizer>> make_input_synthesizer() {
    return fail("input injection is not available in this build");
}

}  // namespace platform
