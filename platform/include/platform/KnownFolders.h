// The user's standard directories as the system names them: on Linux the XDG base directories
// and the XDG user directories (from "user-dirs.dirs"). Any thread; reads the environment and
// the user-dirs file on every call.
#pragma once

#include <string>

#include "platform/Result.h"

namespace platform {

enum class KnownFolder {
    Home,
    Config,
    Data,
    Cache,
    Runtime,
    Temp,
    Executables,  // the user's own programs
    Fonts,
    Desktop,
    Documents,
    Downloads,
    Music,
    Pictures,
    Public,
    Templates,
    Videos,
};

// The folder's absolute path. Fails when the system does not name it, with a text saying
// which ("the Documents directory is not set (XDG_DOCUMENTS_DIR)").
[[nodiscard]] Result<std::string> known_folder(KnownFolder folder);

}  // namespace platform
