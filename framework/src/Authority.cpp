#include "atrium/Authority.h"

namespace atrium {

Result<void> CommandAuthority::check(std::string_view command, std::string_view, std::string_view,
                                     const CallOrigin& origin) const {
    if (command == kFetchChannelDataCommand) return {};
    if (origin.kind == CallOrigin::Kind::Remote)
        return platform::fail("Command " + std::string(command) + " not allowed by ACL");
    return {};
}

}  // namespace atrium
