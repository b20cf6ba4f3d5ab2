// Plugins that the client registers with their defaults and that add nothing yet beyond
// their place in the plugin list.
#include "atrium/Plugins.h"

namespace atrium::plugins {
namespace {

class NamedPlugin final : public Plugin {
  public:
    explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

  private:
    std::string name_;
};

}  // namespace

std::unique_ptr<Plugin> window_state() {
    return std::make_unique<NamedPlugin>("window-state");
}
std::unique_ptr<Plugin> global_shortcut() {
    return std::make_unique<NamedPlugin>("global-shortcut");
}
std::unique_ptr<Plugin> process() {
    return std::make_unique<NamedPlugin>("process");
}
std::unique_ptr<Plugin> shell() {
    return std::make_unique<NamedPlugin>("shell");
}
std::unique_ptr<Plugin> dialog() {
    return std::make_unique<NamedPlugin>("dialog");
}
std::unique_ptr<Plugin> opener() {
    return std::make_unique<NamedPlugin>("opener");
}

}  // namespace atrium::plugins
