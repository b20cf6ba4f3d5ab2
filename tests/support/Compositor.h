// A compositing manager on the test display for the tests that need transparent windows: xcompmgr
// without shadows, or picom drawing soft shadows under every window that does not refuse them;
// it ends with the object. Test thread only.
#pragma once

#include <memory>

#include "support/Subprocess.h"

namespace testing_support {

class Compositor {
  public:
    enum class Shadows { kNone, kSoft };
    // Returns once the compositor owns the display's selection, or after 5 s.
    explicit Compositor(Shadows shadows = Shadows::kNone);
    ~Compositor();
    [[nodiscard]] bool running() const { return running_; }

  private:
    std::unique_ptr<Subprocess> process_;
    bool running_ = false;
};

// Whether a compositing manager owns the display's selection (_NET_WM_CM_S0).
bool compositor_running();

}  // namespace testing_support
