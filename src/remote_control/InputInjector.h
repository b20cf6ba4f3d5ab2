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
};

// The input back end of this platform (XTest on Linux).
class NativeInputInjector final : public InputInjector {
public:
    // Opens the back end with its default settings. Any thread. Fails with
    // "не удалось инициализировать {backend}: {description}".
    [[nodiscard]] static Result<std::unique_ptr<NativeInputInjector>> create();

    explicit NativeInputInjector(std::unique_ptr<platform::InputSynthesizer> synthesizer)
        : synthesizer_(std::move(synthesizer)) {}

private:
    std::unique_ptr<platform::InputSynthesizer> synthesizer_;
};

}  // namespace app_lib::remote_control
