#include "platform/GlobalHotkeys.h"

namespace platform {
namespace {

// Grants every combination; nothing is ever pressed on the fake desktop.
class FakeGlobalHotkeys final : public GlobalHotkeys {
  public:
    Result<std::uint32_t> grab(const Accelerator&) override { return next_++; }
    void ungrab(std::uint32_t) override {}

  private:
    std::uint32_t next_ = 1;
};

}  // namespace

Result<std::unique_ptr<GlobalHotkeys>> make_global_hotkeys(GlobalHotkeys::Handler) {
    return std::unique_ptr<GlobalHotkeys>(std::make_unique<FakeGlobalHotkeys>());
}

}  // namespace platform
