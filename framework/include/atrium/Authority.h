// The permission check that the framework consults on every command call: which pages may call
// which commands. The framework's own commands ("plugin:<group>|<command>") are admitted only
// by the grant table; the client's own commands are open to every local page. Built once on
// the configuration thread and immutable afterwards, so every method may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/LabelPattern.h"
#include "atrium/Permissions.h"
#include "atrium/Url.h"
#include "platform/Result.h"

namespace atrium {

using platform::Error;
using platform::Result;

// The framework's own command through which a page fetches the data that channels carry to
// it; the authority never refuses it.
inline constexpr std::string_view kFetchChannelDataCommand = "plugin:__atrium_channel__|fetch";
// The prefix of the framework's own command keys.
inline constexpr std::string_view kPluginCommandPrefix = "plugin:";
// The scheme of the application origin: the embedded pages are served as
// "atrium://localhost/...", and a registered protocol <name> as "<name>://localhost/...".
inline constexpr std::string_view kAppScheme = "atrium";

// Where a call comes from, or, in a grant, where it must come from: a page of the client's own
// (local) origin, or any other page, with its URL (in a grant: a LabelPattern text over URLs).
struct CallOrigin {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::string url;

    [[nodiscard]] static CallOrigin local() { return {}; }
    [[nodiscard]] static CallOrigin remote(std::string url) {
        return {Kind::Remote, std::move(url)};
    }
    // Whether a call from `call` satisfies this grant origin: both local, or both remote and
    // this pattern matching the call's URL.
    [[nodiscard]] bool admits(const CallOrigin& call) const;
    friend bool operator==(const CallOrigin&, const CallOrigin&) = default;
};

// Classifies the calling page's URL: local for the application origin, for a protocol in
// `registered_schemes` served under "localhost", and for the origin (scheme, host, port) of
// `start_url` (the development server in development mode); remote, with the URL as given,
// for everything else, a URL that does not parse included.
[[nodiscard]] CallOrigin classify_origin(std::string_view page_url,
                                         const std::optional<Url>& start_url,
                                         std::span<const std::string> registered_schemes);

// One permission to call one command.
struct CommandGrant {
    CallOrigin origin;
    std::vector<LabelPattern> window_patterns;   // against the calling window's label
    std::vector<LabelPattern> webview_patterns;  // against the calling web view's label
    std::optional<std::uint64_t> scope_ref;      // into CommandGrantTable::command_scopes

    // Whether this grant admits a call from `origin` in this window and web view.
    [[nodiscard]] bool admits(std::string_view window_label, std::string_view webview_label,
                              const CallOrigin& origin) const;
    friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

// Scope values that a grant refers to.
struct ResolvedScope {
    std::vector<Json> allow;
    std::vector<Json> deny;
    friend bool operator==(const ResolvedScope&, const ResolvedScope&) = default;
};

// The resolved grants of the framework's commands, by command key ("plugin:window|show").
struct CommandGrantTable {
    ByteOrderedMap<std::vector<CommandGrant>> allowed;
    ByteOrderedMap<std::vector<CommandGrant>> denied;  // refuses whatever `allowed` says
    std::map<std::uint64_t, ResolvedScope> command_scopes;
    ByteOrderedMap<ResolvedScope> global_scopes;  // manifest key -> scope of all its commands
    // True when the client's own commands are under the table too.
    bool app_acl_present = false;
};

// "plugin:<plugin>|<command>" split after the prefix at the first "|".
struct PluginCommand {
    std::string_view plugin;
    std::string_view command;
};
[[nodiscard]] std::optional<PluginCommand> split_plugin_command(std::string_view name);

class CommandAuthority {
  public:
    // An authority without manifests or grants: every framework command but the channel-data
    // fetch is refused, the client's own commands are open to local pages.
    CommandAuthority() = default;
    CommandAuthority(PermissionManifestMap manifests, CommandGrantTable table);
    virtual ~CommandAuthority() = default;

    // Decides one call. `command` is the full key ("plugin:window|show") or the client's own
    // command name, as the page sent it. Answers success when the call may go on, or the
    // refusal "Command <command> not allowed by ACL". Any thread; never blocks.
    [[nodiscard]] virtual Result<void> check(std::string_view command,
                                             std::string_view window_label,
                                             std::string_view webview_label,
                                             const CallOrigin& origin) const;

    // The grants that admit the call, in table order; empty when none does or a matching
    // denial exists. Any thread.
    [[nodiscard]] std::vector<const CommandGrant*> lookup(std::string_view command,
                                                          std::string_view window_label,
                                                          std::string_view webview_label,
                                                          const CallOrigin& origin) const;

    [[nodiscard]] const PermissionManifestMap& manifests() const { return manifests_; }
    [[nodiscard]] const CommandGrantTable& table() const { return table_; }

  private:
    PermissionManifestMap manifests_;
    CommandGrantTable table_;
};

}  // namespace atrium
