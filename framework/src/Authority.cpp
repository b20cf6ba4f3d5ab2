/*
 * Decides whether a page may call a command. classify_origin marks a page as local when it is
 * served under "localhost" with no port by the app scheme or a registered scheme, or when it
 * shares scheme, host and port with the start URL; anything else is remote and carries its URL.
 * CommandAuthority::check always admits the channel-data fetch, and when the app has no ACL it
 * also admits the app's own commands from local pages. Every other call needs lookup to find a
 * grant, and a matching deny entry overrides all allow entries.
 */
#include "atrium/Authority.h"

#include <algorithm>

namespace atrium {
namespace {

Result<void> not_allowed(std::string_view command) {
    return platform::fail("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace

bool CallOrigin::admits(const CallOrigin& call) const {
    // Kinds must match. A local grant admits every local call, while a remote grant's url is
    // parsed as a label pattern and matched against the caller's URL; a pattern that does not
    // parse admits nothing.
    if (kind != call.kind) return false;
    if (kind == Kind::Local) return true;
    auto pattern = LabelPattern::parse(url);
    return pattern && pattern->matches(call.url);
}

CallOrigin classify_origin(std::string_view page_url, const std::optional<Url>& start_url,
                           std::span<const std::string> registered_schemes) {
    auto url = Url::parse(page_url);
    // A page URL that does not parse is remote.
    if (!url) return CallOrigin::remote(std::string(page_url));
    // A protocol of ours is served from memory under "localhost"; nothing else can answer
    // for it, so its pages are ours.
    if (url->host == "localhost" && !url->port) {
        if (url->scheme == kAppScheme) return CallOrigin::local();
        if (std::find(registered_schemes.begin(), registered_schemes.end(), url->scheme) !=
            registered_schemes.end())
            return CallOrigin::local();
    }
    // A start URL with an empty host never makes a page local. Ports must be equal, and two absent
    // ports count as equal.
    if (start_url && !start_url->host.empty() && url->scheme == start_url->scheme &&
        url->host == start_url->host && url->port == start_url->port)
        return CallOrigin::local();
    return CallOrigin::remote(std::string(page_url));
}

bool CommandGrant::admits(std::string_view window_label, std::string_view webview_label,
                          const CallOrigin& call) const {
    if (!origin.admits(call)) return false;
    auto matches = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const auto& p) { return p.matches(label); });
    };
    // Either list of labels may grant, but only after the origin has matched.
    return matches(webview_patterns, webview_label) || matches(window_patterns, window_label);
}

std::optional<PluginCommand> split_plugin_command(std::string_view name) {
    // E.g. kPluginCommandPrefix + "fs|read" splits into "fs" and "read", while a name without '|'
    // is not a plugin command. Both parts are views into name and are valid only while name lives.
    if (!name.starts_with(kPluginCommandPrefix)) return std::nullopt;
    auto rest = name.substr(kPluginCommandPrefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

CommandAuthority::CommandAuthority(PermissionManifestMap manifests, CommandGrantTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {}

std::vector<const CommandGrant*> CommandAuthority::lookup(std::string_view command,
                                                          std::string_view window_label,
                                                          std::string_view webview_label,
                                                          const CallOrigin& origin) const {
    std::vector<const CommandGrant*> result;
    // An empty result means not allowed, so returning early here denies the call whatever the
    // allow entries say.
    if (auto denied = table_.denied.find(command); denied != table_.denied.end()) {
        // A denial applies to every window: only its origin counts.
        for (const auto& grant : denied->second)
            if (grant.origin.admits(origin)) return result;
    }
    if (auto allowed = table_.allowed.find(command); allowed != table_.allowed.end()) {
        for (const auto& grant : allowed->second)
            if (grant.admits(window_label, webview_label, origin)) result.push_back(&grant);
    }
    return result;
}

Result<void> CommandAuthority::check(std::string_view command, std::string_view window_label,
                                     std::string_view webview_label,
                                     const CallOrigin& origin) const {
    if (command == kFetchChannelDataCommand) return {};
    bool own_command = !command.starts_with(kPluginCommandPrefix);
    // Plugin commands always go through the table, even from local pages of an app without an ACL.
    if (own_command && origin.kind == CallOrigin::Kind::Local && !table_.app_acl_present) return {};
    if (lookup(command, window_label, webview_label, origin).empty()) return not_allowed(command);
    return {};
}

}  // namespace atrium
