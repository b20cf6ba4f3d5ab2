// Replacing an installed program folder with the contents of an archive in one step: the
// archive is unpacked beside the folder, checked, and exchanged with the folder atomically, so
// that any failure leaves the folder as it was.
//
// Threads: any thread; blocks while it unpacks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace platform {

// Unpacks `archive` (a gzip-compressed tar of the folder's contents) and swaps it in for
// `folder`. The unpacked tree must hold every path of `required` (relative) or nothing
// changes. The old contents are removed after the swap.
[[nodiscard]] Result<void> swap_in_folder(std::span<const std::uint8_t> archive,
                                          const std::string& folder,
                                          const std::vector<std::string>& required);

}  // namespace platform
