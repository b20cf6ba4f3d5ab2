// Hands a file, folder or address to the desktop's default handler for it (a file manager,
// a browser, a mail client), as the user's own double click would. The target is never
// passed to a shell.
//
// Threads: any thread; does not wait for the handler to finish.
#pragma once

#include <string>
#include <string_view>

#include "platform/Result.h"

namespace platform {

// Opens `target`: an absolute path (a file or a folder), or an absolute URI such as
// "https://…" or "mailto:…". Fails when the target is neither, when the path does not exist,
// or when the desktop has no handler for it; the text names the target and the reason.
[[nodiscard]] Result<void> open_with_default_handler(std::string_view target);

}  // namespace platform
