// One running client per application identifier. The first start becomes the primary and
// receives the command line of every later start; a later start hands its command line over
// and learns that it must end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace platform {

struct InstanceMessage {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
public:
    virtual ~SingleInstance() = default;
};

struct InstanceClaim {
    // Set when this process is the primary; keeps the claim while it lives. Null when the
    // command line was handed to the running primary and this process should end.
    std::unique_ptr<SingleInstance> primary;
};

// Claims `identifier` for this user. As primary, on_message is called on a thread of the
// claim's own for each later start. Blocks for at most a few seconds.
[[nodiscard]] Result<InstanceClaim> claim_single_instance(
    const std::string& identifier, const InstanceMessage& own,
    std::function<void(InstanceMessage)> on_message);

}  // namespace platform
