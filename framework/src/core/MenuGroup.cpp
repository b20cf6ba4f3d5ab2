#include "atrium/CoreGroups.h"
#include "core/CommandGroup.h"

namespace atrium::core {

std::unique_ptr<Plugin> menu_group() { return std::make_unique<CommandGroup>("menu"); }

}  // namespace atrium::core
