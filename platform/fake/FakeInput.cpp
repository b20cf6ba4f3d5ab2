#include <mutex>

#include "platform/InputSynthesis.h"
#include "platform/fake/FakeInput.h"

namespace platform {
namespace {

std::mutex g_fail_mutex;  // guards g_fail_text
std::string g_fail_text;

class FakeInputSynthesizer final : public InputSynthesizer {};

}  // namespace

void fake::fail_input_synthesis_for_testing(std::string text) {
    std::lock_guard guard(g_fail_mutex);
    g_fail_text = std::move(text);
}

std::string_view input_backend_name() {
    return "fake input";
}

Result<std::unique_ptr<InputSynthesizer>> make_input_synthesizer() {
    std::lock_guard guard(g_fail_mutex);
    if (!g_fail_text.empty()) return fail(g_fail_text);
    return std::unique_ptr<InputSynthesizer>(std::make_unique<FakeInputSynthesizer>());
}

}  // namespace platform
