// The client's built-in permission data: the twenty permission manifests of the framework's
// commands and the command grant table that opens 128 of those commands to the client's
// windows. Made on the configuration thread while the context is built.
#pragma once

#include "atrium/Authority.h"
#include "atrium/Permissions.h"

namespace app_config {

// The window labels every grant names, in the table's order.
inline constexpr const char* kGrantedWindowPatterns[] = {"annotation-canvas", "annotation-toolbar",
                                                         "main", "remote-control-frame-*"};

// The twenty manifests, from "core" to "window-state".
[[nodiscard]] atrium::PermissionManifestMap permission_manifests();

// The resolved grant table. Fails with the parser's description when a window pattern does
// not parse.
[[nodiscard]] atrium::Result<atrium::CommandGrantTable> command_grant_table();

}  // namespace app_config
