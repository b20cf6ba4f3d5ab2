#include "atrium/CoreGroups.h"
#include "core/CommandGroup.h"

namespace atrium::core {

std::unique_ptr<Plugin> image_group() { return std::make_unique<CommandGroup>("image"); }

}  // namespace atrium::core
