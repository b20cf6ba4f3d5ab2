/*
 * Makes every update step fail on the fake desktop: unpacking and swapping in return an error
 * naming the folder, and cleanup reports that it removed nothing.
 */
#include "platform/FolderSwap.h"

namespace platform {

Result<StagedFolder> StagedFolder::unpack(int, const std::string& folder) {
    return fail("the fake desktop installs no updates: " + folder);
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : path_(std::move(other.path_)), folder_(std::move(other.folder_)) {}

StagedFolder::~StagedFolder() = default;

Result<void> StagedFolder::swap_in() {
    return fail("the fake desktop installs no updates: " + folder_);
}

std::size_t remove_update_leftovers(const std::string&) {
    return 0;
}

}  // namespace platform
