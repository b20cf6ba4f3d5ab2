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

// The folder's absolute path. A user directory that "user-dirs.dirs" does not set (or that
// file is missing) is the home folder, "Desktop" in the home for the desktop, as xdg-user-dir
// answers. Fails when the system does not name the folder, with a text saying which ("the
// runtime directory is not set (XDG_RUNTIME_DIR)").
[[nodiscard]] Result<std::string> known_folder(KnownFolder folder);

}  // namespace platform
