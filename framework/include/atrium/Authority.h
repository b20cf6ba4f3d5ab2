// The permission check that the framework consults on every command call.
#pragma once

namespace atrium {

// Holds the permission manifests and the resolved grants of the framework's own commands.
class CommandAuthority {
public:
    virtual ~CommandAuthority() = default;
};

}  // namespace atrium
