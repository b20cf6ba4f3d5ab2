// A minimal XEmbed system tray for tests: claims the screen's tray selection, docks the icon
// a client offers into a small window at a fixed place, and reports where it is.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace testing_support {

class XEmbedTray {
  public:
    // The docked icon's square, in root coordinates.
    static constexpr int kX = 1800, kY = 40, kSize = 32;

    XEmbedTray();
    ~XEmbedTray();

    // True once a client's icon is docked.
    [[nodiscard]] bool has_icon() const { return docked_.load(); }

  private:
    void serve();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> docked_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testing_support
