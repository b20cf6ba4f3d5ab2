// A minimal StatusNotifierItem watcher and host on the session bus, so that a test can see
// the client's tray item, read its menu and click it over D-Bus as a panel would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct TrayMenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool visible = true;
    std::string type;  // empty for a plain item, "separator"...
};

class TrayWatcher {
  public:
    // Owns the watcher's well-known name; serves it on a thread of its own.
    TrayWatcher();
    ~TrayWatcher();

    // True once an item has registered with the watcher.
    [[nodiscard]] bool has_item() const;
    // A string property of the registered item ("Title", "IconName", ...), or none.
    [[nodiscard]] std::optional<std::string> item_property(const std::string& name) const;
    // The top level of the item's menu, in order; empty when it cannot be read.
    [[nodiscard]] std::vector<TrayMenuEntry> menu() const;
    // Clicks the menu entry `id` as a panel does. Answers false when the call fails.
    bool click(int id) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
