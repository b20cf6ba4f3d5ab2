#include <fmt/format.h>

#include "lib/NotAvailable.h"
#include "remote_control/InputInjector.h"

namespace app_lib::remote_control {

Result<std::unique_ptr<NativeInputInjector>> NativeInputInjector::create() {
    auto synthesizer = platform::make_input_synthesizer();
    if (!synthesizer)
        return platform::fail(fmt::format("не удалось инициализировать {}: {}",
                                          platform::input_backend_name(),
                                          synthesizer.error().text));
    return std::make_unique<NativeInputInjector>(std::move(*synthesizer));
}

Result<void> NativeInputInjector::scroll(double, double) {
    return platform::fail(not_available_text("remote control input"));
}

}  // namespace app_lib::remote_control
