// The input back end of remote control: injects a remote participant's pointer and keyboard
// input into the local desktop.
#pragma once

#include <memory>

#include "atrium/Config.h"
#include "platform/InputSynthesis.h"

namespace app_lib::remote_control {

using atrium::Result;

// What remote control holds as its input back end.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Scrolls by whole wheel steps of delta y, then delta x; deltas below 1 inject nothing.
    [[nodiscard]] virtual Result<void> scroll(double delta_x, double delta_y) = 0;
};

// The input back end of this platform (XTest on Linux).
class NativeInputInjector final : public InputInjector {
public:
    // Opens the back end with its default settings. Any thread. Fails with
    // "не удалось инициализировать {backend}: {description}".
    [[nodiscard]] static Result<std::unique_ptr<NativeInputInjector>> create();

    explicit NativeInputInjector(std::unique_ptr<platform::InputSynthesizer> synthesizer)
        : synthesizer_(std::move(synthesizer)) {}

    [[nodiscard]] Result<void> scroll(double delta_x, double delta_y) override;

private:
    std::unique_ptr<platform::InputSynthesizer> synthesizer_;
};

}  // namespace app_lib::remote_control
