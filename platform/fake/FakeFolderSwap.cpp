#include "platform/FolderSwap.h"

namespace platform {

Result<void> swap_in_folder(std::span<const std::uint8_t>, const std::string& folder,
                            const std::vector<std::string>&) {
    return fail("the fake desktop installs no updates: " + folder);
}

}  // namespace platform
