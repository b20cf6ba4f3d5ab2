// The permission check that the framework consults on every command call: which pages may call
// which commands. The framework's own commands ("plugin:<group>|<command>") are admitted by the
// grant table; the client's own commands are open to every local page.
#pragma once

#include <string>
#include <string_view>

#include "platform/Result.h"

namespace atrium {

using platform::Error;
using platform::Result;

// The framework's own command through which a page fetches the data that channels carry to
// it; the authority never refuses it.
inline constexpr std::string_view kFetchChannelDataCommand = "plugin:__atrium_channel__|fetch";

// Where a call comes from: a page of the client's own (local) origin or any other page.
struct CallOrigin {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::string url;  // the page's URL (kept for remote pages)
};

class CommandAuthority {
public:
    virtual ~CommandAuthority() = default;

    // Decides one call. `command` is the full key ("plugin:window|show") or the client's own
    // command name. Answers the refusal text, or success when the call may go on. Any thread.
    [[nodiscard]] virtual Result<void> check(std::string_view command, std::string_view window_label,
                                             std::string_view webview_label, const CallOrigin& origin) const;
};

}  // namespace atrium
