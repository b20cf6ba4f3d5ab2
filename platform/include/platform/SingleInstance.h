// One running client per application identifier. The first start becomes the primary and
// receives the command line of every later start; a later start hands its command line over
// and learns that it must end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace platform {

// A start's command line and working folder, as the system's bytes (not always UTF-8).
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

// The bytes of a hand-over: a command line and a folder are bytes, not text (either may be
// invalid UTF-8), so they travel as they are, each with its length. Pure; any thread.
[[nodiscard]] std::string encode_instance_message(const InstanceMessage& message);
// The message of `bytes`, or nothing when they are not one whole message.
[[nodiscard]] std::optional<InstanceMessage> decode_instance_message(std::string_view bytes);

// Claims `identifier` for this user. As primary, on_message is called on a thread of the
// claim's own for each later start; later starts that overlap are served side by side, each
// within a time limit of its own. Blocks for at most a few seconds.
[[nodiscard]] Result<InstanceClaim> claim_single_instance(
    const std::string& identifier, const InstanceMessage& own,
    std::function<void(InstanceMessage)> on_message);

}  // namespace platform
