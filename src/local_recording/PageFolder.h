// Folders that a page names (the recordings folder, the capture test's folder): created and
// held open by platform::Folder, with its refusals worded for the page.
//
// Threads: any thread.
#pragma once

#include <string>

#include "platform/PrivateFiles.h"

namespace app_lib::local_recording {

// Creates and opens `folder`; "не удалось создать {folder}: {reason}" when it cannot be created
// or is refused.
[[nodiscard]] platform::Result<platform::Folder> create_page_folder(const std::string& folder);

// `folder` as errors show it: whole, unless it is longer than any path the system takes
// (PATH_MAX), when only its beginning is shown, followed by "…".
[[nodiscard]] std::string folder_as_shown(const std::string& folder);

// Why a place was refused, in the page's words, or the system's description of a failure.
[[nodiscard]] std::string place_error_text(const platform::PlaceError& error);

}  // namespace app_lib::local_recording
