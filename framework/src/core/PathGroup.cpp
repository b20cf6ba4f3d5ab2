#include "atrium/CoreGroups.h"
#include "core/CommandGroup.h"

namespace atrium::core {

std::unique_ptr<Plugin> path_group() { return std::make_unique<CommandGroup>("path"); }

}  // namespace atrium::core
