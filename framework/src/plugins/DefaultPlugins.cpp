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

std::unique_ptr<Plugin> updater() {
    return std::make_unique<NamedPlugin>("updater");
}
std::unique_ptr<Plugin> notification() {
    return std::make_unique<NamedPlugin>("notification");
}
std::unique_ptr<Plugin> deep_link() {
    return std::make_unique<NamedPlugin>("deep-link");
}

}  // namespace atrium::plugins
