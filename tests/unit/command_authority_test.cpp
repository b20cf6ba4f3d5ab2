#include <gtest/gtest.h>

#include <map>

#include "app_config/Context.h"
#include "app_config/Permissions.h"

namespace {

using atrium::CallOrigin;
using atrium::CommandAuthority;
using atrium::LabelPattern;

const CommandAuthority& client_authority() {
    static const CommandAuthority authority = [] {
        auto table = app_config::command_grant_table();
        EXPECT_TRUE(table);
        return CommandAuthority(app_config::permission_manifests(), std::move(*table));
    }();
    return authority;
}

// The capability from which the client's grants follow: its permission identifiers, resolved
// here independently of the built-in table.
const char* const kCapabilityPermissions[] = {
    "core:default",
    "core:event:allow-emit",
    "core:event:allow-listen",
    "core:window:allow-close",
    "core:window:allow-hide",
    "core:window:allow-show",
    "core:window:allow-set-always-on-top",
    "core:window:allow-set-focus",
    "core:window:allow-set-ignore-cursor-events",
    "core:window:allow-set-position",
    "core:window:allow-set-size",
    "core:window:allow-start-dragging",
    "core:window:allow-is-always-on-top",
    "core:window:allow-outer-position",
    "core:window:allow-outer-size",
    "core:window:allow-scale-factor",
    "deep-link:default",
    "dialog:allow-open",
    "global-shortcut:allow-is-registered",
    "global-shortcut:allow-register",
    "global-shortcut:allow-unregister",
    "notification:default",
    "process:allow-restart",
    "shell:default",
    "updater:default",
};

void resolve(const atrium::PermissionManifestMap& manifests, const std::string& qualified,
             std::map<std::string, int>& grants) {
    auto colon = qualified.rfind(':');
    auto key = qualified.substr(0, colon);
    auto id = qualified.substr(colon + 1);
    const auto& m = manifests.at(key);
    if (id == "default") {
        for (const auto& member : m.default_set->members)
            resolve(manifests, member.find(':') == std::string::npos ? key + ":" + member : member,
                    grants);
        return;
    }
    auto plugin = key.starts_with("core:") ? key.substr(5) : key;
    for (const auto& command : m.permissions.at(id).allowed_commands)
        ++grants["plugin:" + plugin + "|" + command];
}

TEST(CommandGrantTable, IsTheResolutionOfTheCapabilityAgainstTheManifests) {
    std::map<std::string, int> expected;
    for (const char* id : kCapabilityPermissions)
        resolve(app_config::permission_manifests(), id, expected);

    const auto& table = client_authority().table();
    std::map<std::string, int> actual;
    std::size_t grants = 0;
    for (const auto& [key, list] : table.allowed) {
        actual[key] = static_cast<int>(list.size());
        grants += list.size();
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(actual.size(), 128u);
    EXPECT_EQ(grants, 134u);
    EXPECT_EQ(
        std::count_if(actual.begin(), actual.end(), [](const auto& e) { return e.second == 2; }),
        6);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_TRUE(table.global_scopes.empty());
    EXPECT_FALSE(table.app_acl_present);
}

TEST(CommandGrantTable, EveryGrantIsLocalToTheFourWindowPatterns) {
    std::vector<std::string> patterns(std::begin(app_config::kGrantedWindowPatterns),
                                      std::end(app_config::kGrantedWindowPatterns));
    EXPECT_EQ(patterns, (std::vector<std::string>{"annotation-canvas", "annotation-toolbar", "main",
                                                  "remote-control-frame-*"}));
    for (const auto& [key, list] : client_authority().table().allowed) {
        for (const auto& grant : list) {
            EXPECT_EQ(grant.origin, CallOrigin::local()) << key;
            std::vector<std::string> texts;
            for (const auto& p : grant.window_patterns) texts.push_back(p.text());
            EXPECT_EQ(texts, patterns) << key;
            EXPECT_TRUE(grant.webview_patterns.empty());
            EXPECT_FALSE(grant.scope_ref);
        }
    }
}

TEST(GeneratedContext, CarriesTheAuthorityWithTheManifestsAndTheTable) {
    auto context = app_config::generated_context({});
    ASSERT_TRUE(context) << context.error().text;
    ASSERT_TRUE(context->command_authority);
    EXPECT_EQ(context->command_authority->manifests().size(), 20u);
    EXPECT_EQ(context->command_authority->table().allowed.size(), 128u);
}

constexpr const char* kAdmitted = "";
const CallOrigin kLocal = CallOrigin::local();
const CallOrigin kRemote = CallOrigin::remote("https://elsewhere.example/page");

TEST(CommandAuthority, DecidesEachCallByKeyWindowAndOrigin) {
    struct Case {
        std::string command;
        std::string window;
        CallOrigin origin;
        std::string answer;  // empty: admitted
    };
    const std::string fetch(atrium::kFetchChannelDataCommand);
    const Case cases[] = {
        {"plugin:window|show", "main", kLocal, kAdmitted},
        {"plugin:window|show", "annotation-toolbar", kLocal, kAdmitted},
        {"plugin:window|show", "annotation-canvas", kLocal, kAdmitted},
        {"plugin:window|set_title", "main", kLocal,
         "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|hide", "remote-control-frame-top", kLocal, kAdmitted},
        {"plugin:window|hide", "remote-control-frame-bottom", kLocal, kAdmitted},
        {"plugin:window|hide", "remote-control-frame-left", kLocal, kAdmitted},
        {"plugin:window|hide", "remote-control-frame-right", kLocal, kAdmitted},
        {"plugin:window|hide", "remote-control-frame-", kLocal, kAdmitted},
        {"plugin:window|hide", "remote-control-frame", kLocal,
         "Command plugin:window|hide not allowed by ACL"},
        {"plugin:window|hide", "Main", kLocal, "Command plugin:window|hide not allowed by ACL"},
        {"plugin:window|hide", "main2", kLocal, "Command plugin:window|hide not allowed by ACL"},
        {"plugin:window|hide", "overlay-spike", kLocal,
         "Command plugin:window|hide not allowed by ACL"},
        {"start_local_recording", "overlay-spike", kLocal, kAdmitted},
        {"start_local_recording", "main", kLocal, kAdmitted},
        {"no_such_command", "main", kLocal, kAdmitted},  // the bridge answers "not found"
        {"start_local_recording", "main", kRemote,
         "Command start_local_recording not allowed by ACL"},
        {"plugin:window|show", "main", kRemote, "Command plugin:window|show not allowed by ACL"},
        {"plugin:event|emit", "main", kRemote, "Command plugin:event|emit not allowed by ACL"},
        {fetch, "main", kRemote, kAdmitted},
        {fetch, "overlay-spike", kLocal, kAdmitted},
        {"plugin:event|emit", "main", kLocal, kAdmitted},
        {"plugin:app|atrium_version", "main", kLocal, kAdmitted},
        {"plugin:app|exit", "main", kLocal, "Command plugin:app|exit not allowed by ACL"},
        {"plugin:process|exit", "main", kLocal, "Command plugin:process|exit not allowed by ACL"},
        {"plugin:process|restart", "main", kLocal, kAdmitted},
        {"plugin:log|log", "main", kLocal, "Command plugin:log|log not allowed by ACL"},
        {"plugin:opener|open_url", "main", kLocal,
         "Command plugin:opener|open_url not allowed by ACL"},
        {"plugin:window-state|save_window_state", "main", kLocal,
         "Command plugin:window-state|save_window_state not allowed by ACL"},
        {"plugin:window|set_size_constraints", "main", kLocal,
         "Command plugin:window|set_size_constraints not allowed by ACL"},
        {"plugin:dialog|message", "main", kLocal,
         "Command plugin:dialog|message not allowed by ACL"},
        {"plugin:dialog|open", "main", kLocal, kAdmitted},
        {"plugin:window", "main", kLocal, "Command plugin:window not allowed by ACL"},
        {"plugin:", "main", kLocal, "Command plugin: not allowed by ACL"},
        {"plugin:window|show ", "main", kLocal, "Command plugin:window|show  not allowed by ACL"},
        {"plugin:core:window|show", "main", kLocal,
         "Command plugin:core:window|show not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.window);
        auto result = client_authority().check(c.command, c.window, c.window, c.origin);
        EXPECT_EQ(result ? std::string() : result.error().text, c.answer);
    }
}

TEST(CommandAuthority, LookupHoldsBothGrantsOfATwiceGrantedKey) {
    EXPECT_EQ(client_authority().lookup("plugin:event|emit", "main", "main", kLocal).size(), 2u);
    EXPECT_EQ(client_authority().lookup("plugin:event|emit_to", "main", "main", kLocal).size(), 1u);
    EXPECT_TRUE(client_authority().lookup("plugin:event|emit", "main", "main", kRemote).empty());
    // The web-view label takes no part: no grant names web-view patterns.
    EXPECT_TRUE(client_authority().lookup("plugin:event|emit", "other", "main", kLocal).empty());
}

atrium::CommandGrant grant(CallOrigin origin, std::vector<const char*> windows,
                           std::vector<const char*> webviews = {}) {
    atrium::CommandGrant g;
    g.origin = std::move(origin);
    for (const char* w : windows) g.window_patterns.push_back(*LabelPattern::parse(w));
    for (const char* w : webviews) g.webview_patterns.push_back(*LabelPattern::parse(w));
    return g;
}

TEST(CommandAuthority, DenialsRemoteGrantsAndAnAppAclFollowTheLookupRules) {
    atrium::CommandGrantTable table;
    table.allowed["plugin:window|show"] = {grant(kLocal, {"*"})};
    table.denied["plugin:window|show"] = {grant(kLocal, {"nowhere"})};  // labels are not looked at
    table.allowed["plugin:window|hide"] = {
        grant(CallOrigin::remote("https://*.example/*"), {"main"}),
        grant(kLocal, {"nothing"}, {"view-*"})};
    table.allowed["own_command"] = {grant(kLocal, {"main"})};
    table.app_acl_present = true;
    CommandAuthority authority({}, std::move(table));

    EXPECT_FALSE(authority.check("plugin:window|show", "main", "main", kLocal));
    EXPECT_TRUE(authority.check("plugin:window|hide", "main", "main",
                                CallOrigin::remote("https://a.example/x")));
    EXPECT_FALSE(authority.check("plugin:window|hide", "main", "main",
                                 CallOrigin::remote("https://a.other/x")));
    EXPECT_TRUE(
        authority.check("plugin:window|hide", "any", "view-1", kLocal));  // by its web-view pattern
    EXPECT_TRUE(authority.check("own_command", "main", "main", kLocal));
    auto refused = authority.check("other_command", "main", "main", kLocal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Command other_command not allowed by ACL");
}

TEST(CommandAuthority, AnEmptyAuthorityAdmitsOnlyOwnCommandsFromLocalPages) {
    CommandAuthority empty;
    EXPECT_TRUE(empty.check("start_local_recording", "main", "main", kLocal));
    EXPECT_FALSE(empty.check("plugin:window|show", "main", "main", kLocal));
    EXPECT_TRUE(empty.check(atrium::kFetchChannelDataCommand, "main", "main", kRemote));
}

TEST(PluginCommandKey, SplitsAfterThePrefixAtTheFirstBar) {
    auto split = atrium::split_plugin_command("plugin:deep-link|get_current|x");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->plugin, "deep-link");
    EXPECT_EQ(split->command, "get_current|x");
    EXPECT_FALSE(atrium::split_plugin_command("plugin:window"));
    EXPECT_FALSE(atrium::split_plugin_command("window|show"));
}

TEST(LabelPattern, MatchesWholeLabels) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "", false},
        {"remote-control-frame-*", "remote-control-frame-top", true},
        {"remote-control-frame-*", "remote-control-frame-", true},
        {"remote-control-frame-*", "remote-control-frame", false},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"a**c", "ac", true},
        {"*-top", "remote-control-frame-top", true},
        {"?", "\xC3\xA9", true},  // one character of two bytes
        {"??", "\xC3\xA9", false},
        {"?", "\xFF", true},  // a byte that is not UTF-8 is one character
        {"\xFF", "\xFF", true},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},
        {"[!a-c]x", "dx", true},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases) {
        auto pattern = LabelPattern::parse(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " against " << c.label;
    }
}

TEST(LabelPattern, MalformedPatternsAreRefusedWithTheirText) {
    const std::pair<const char*, const char*> cases[] = {
        {"main[", "invalid pattern `main[`: unterminated character set"},
        {"[!]", "invalid pattern `[!]`: unterminated character set"},
        {"[z-a]", "invalid pattern `[z-a]`: reversed range in a character set"},
        {"main\\", "invalid pattern `main\\`: trailing escape"},
    };
    for (const auto& [text, error] : cases) {
        auto pattern = LabelPattern::parse(text);
        ASSERT_FALSE(pattern) << text;
        EXPECT_EQ(pattern.error().text, error);
    }
}

TEST(CallOrigin, PageUrlsAreClassifiedLocalOnlyForTheClientsOwnOrigins) {
    const auto dev = atrium::Url::parse("http://localhost:5173/");
    ASSERT_TRUE(dev);
    const std::vector<std::string> schemes = {"tavrix"};
    struct Case {
        const char* url;
        bool with_dev_url;
        bool local;
    };
    const Case cases[] = {
        {"atrium://localhost/index.html", false, true},
        {"atrium://localhost", false, true},
        {"ATRIUM://LocalHost/x", false, true},
        {"atrium://localhost:8080/", false, false},
        {"atrium://localhost.evil.example/", false, false},
        {"atrium://evil.example/", false, false},
        {"http://atrium.localhost/", false,
         false},  // nothing of ours answers there on this platform
        {"tavrix://localhost/room", false, true},
        {"other://localhost/", false, false},
        {"http://localhost:5173/pre-join/42", true, true},
        {"http://localhost:5173/pre-join/42", false, false},
        {"http://localhost:5174/", true, false},
        {"https://localhost:5173/", true, false},
        {"http://127.0.0.1:5173/", true, false},
        {"http://localhost:5173@evil.example/", true, false},
        {"https://evil.example/", true, false},
        {"about:blank", true, false},
        {"data:text/html,<p>x</p>", true, false},
        {"", true, false},
    };
    for (const auto& c : cases) {
        auto origin = atrium::classify_origin(
            c.url, c.with_dev_url ? std::optional(*dev) : std::nullopt, schemes);
        EXPECT_EQ(origin.kind == CallOrigin::Kind::Local, c.local) << c.url;
        if (!c.local) {
            EXPECT_EQ(origin.url, c.url);
        }
    }
}

}  // namespace
