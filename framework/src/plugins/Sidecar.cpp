/*
 * Builds a launch for a declared helper program: sidecar accepts a name only if the
 * configuration's external binaries list it, then locates the program; args replaces the argument
 * list and returns the command for chaining; spawn starts the child with them.
 */
#include "atrium/Sidecar.h"

#include <algorithm>

namespace atrium {

Result<SidecarCommand> SidecarCommand::sidecar(const AppHandle& app, std::string_view name) {
    const auto& declared = app.config().bundle.external_binaries;
    const bool known = std::any_of(declared.begin(), declared.end(), [&](const std::string& entry) {
        // An entry matches by its part after the last slash, so "bin/tool" matches "tool"; an
        // entry with no slash is compared whole.
        const auto slash = entry.rfind('/');
        return std::string_view(entry).substr(slash == std::string::npos ? 0 : slash + 1) == name;
    });
    if (!known)
        return platform::fail("sidecar `" + std::string(name) +
                              "` is not among the configuration's external binaries");
    auto program = platform::find_sidecar_program(name);
    if (!program)
        return platform::fail("sidecar `" + std::string(name) + "`: " + program.error().text);
    return SidecarCommand(std::move(*program));
}

SidecarCommand& SidecarCommand::args(std::vector<std::string> args) {
    args_ = std::move(args);
    return *this;
}

Result<platform::SpawnedChild> SidecarCommand::spawn() const {
    return platform::spawn_child(program_, args_);
}

}  // namespace atrium
