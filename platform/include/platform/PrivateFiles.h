// Folders and files that the client creates for itself or because a page asked: folders are
// closed to other users (0700), files too (0600), and no link is ever followed where the client
// creates something.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/Result.h"

namespace platform {

// Creates folder `path` (0700) when it is missing and answers whether it is private: refused
// unless it is a real folder (not a link) owned by this user with mode 0700.
[[nodiscard]] Result<void> ensure_private_folder(const std::string& path);

// Creates each missing folder of `path`, 0700; folders that exist are left as they are. Fails
// with the system's description of what went wrong ("Not a directory", ...).
[[nodiscard]] Result<void> create_folders(const std::string& path);

// Writes `bytes` as file `path` (0600), replacing what was there: they go to a new file of an
// unpredictable name in the same folder (created exclusively) that is then renamed to `path`,
// so a link at `path` is replaced, never written through.
[[nodiscard]] Result<void> write_private_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes);

}  // namespace platform
